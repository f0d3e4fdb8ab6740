// The endpoint table's path builder and the encoding rule of each placeholder.
#include "kyv_protocol/endpoints.hpp"

#include <memory>
#include <fmt/format.h>
#include "kyv_base/try.hpp"
#include "kyv_format/ident.hpp"
#include "kyv_protocol/encoding.hpp"
#include "kyv_protocol/text.hpp"

namespace kyv_protocol::endpoints {
namespace {

using Slot = Param::Slot;

// Refused before any request, as the transport refuses a URL it cannot build.
ProtocolError unplaceable(std::string_view what, std::string_view value) {
  // Quotes the value as given, so an empty one shows up as "".
  return client::builder_error(fmt::format("{} \"{}\" cannot be placed in a request path", what, value));
}

}  // namespace

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  // Reached only by a value that is none of the enumerators.
  return "GET";
}

void ArtifactRegistration::write_json(kyv_base::json::RecordWriter& w) const {
  w.field("header_region", encoding::b64_encode(header_region)).field("trailer", encoding::b64_encode(trailer));
}

// Encodes one value so that it stays a single path segment: "a b/c+d" becomes "a+b%2Fc%2Bd" and
// then "a%20b%2Fc%2Bd". Empty text, "." and ".." are refused because encoding leaves them
// unchanged, and they would drop a segment or be resolved as a step within the path.
[[nodiscard]] std::expected<std::string, ProtocolError> path_segment(std::string_view value, std::string_view what) {
  if (value.empty() || value == "." || value == "..") return std::unexpected(unplaceable(what, value));
  std::string out = text::form_encode(value);
  // Only a space becomes "+" (a "+" itself is "%2B"), so this touches spaces alone.
  std::string seg;
  // Each space grows by two characters, so the spare 8 cover four spaces; more only cost a
  // reallocation.
  seg.reserve(out.size() + 8);
  for (char c : out) {
    if (c == '+') seg += "%20";
    else seg += c;
  }
  return seg;
}

// Identifier text goes in unencoded, for the reason given in the overload below.
Param Param::org(const kyv_format::ident::Identifier& org) { return Param(Slot::Org, org.str()); }

// A refusal is stored inside the Param rather than returned, so callers can build the parameter
// list inline; Route::path hands the error out when it reaches this value.
Param Param::org(std::string_view org) {
  // Identifiers need no encoding and can never be a dot segment; anything else is refused.
  if (!kyv_format::ident::Identifier::is_valid(org))
    return Param(Slot::Org, std::unexpected(unplaceable("organisation id", org)));
  return Param(Slot::Org, std::string(org));
}

// Hex digits need no escaping in a path, so the ids go in as they are.
Param Param::artifact_id(const Id16& id) { return Param(Slot::ArtifactId, encoding::hex_encode(id)); }
Param Param::request_id(const Id16& id) { return Param(Slot::RequestId, encoding::hex_encode(id)); }

Param Param::action(Action a) { return Param(Slot::Action, std::string(a == Action::Approve ? "approve" : "decline")); }

// Unlike path_segment, this keeps the form rule: a space inside the address stays "+" and a "+"
// becomes "%2B". An empty address is not refused here.
Param Param::email(std::string_view address) {
  return Param(Slot::Email, text::form_encode(text::trim_unicode_space(address)));
}

Param Param::subject(std::string_view user_id) { return Param(Slot::Subject, path_segment(user_id, "user id")); }
Param Param::policy(std::string_view name) { return Param(Slot::Name, path_segment(name, "policy name")); }
// Trimming comes before the segment check, so a name of white space alone is refused as empty. The
// policy() variant above keeps the name exactly as given.
Param Param::policy_to_write(std::string_view name) {
  return Param(Slot::Name, path_segment(text::trim_unicode_space(name), "policy name"));
}

// Builds the query text in a fixed order, for example "limit=50&before_seq=120&event=a+b". The
// limit is written every time, before_seq whenever it is present, and an empty event counts as no
// filter.
Param Param::query(const AuditQuery& q) {
  std::string out = fmt::format("limit={}", q.limit);
  if (q.before_seq) out += fmt::format("&before_seq={}", *q.before_seq);
  if (q.event && !q.event->empty()) out += "&event=" + text::form_encode(*q.event);
  return Param(Slot::Query, std::move(out));
}

// Maps the name between the braces of a pattern to its slot. A new placeholder needs an entry
// here, or each path using it ends in a mismatch error.
std::optional<Param::Slot> slot_of(std::string_view placeholder) {
  struct Entry {
    std::string_view name;
    Slot slot;
  };
  static constexpr Entry kSlots[] = {
      {"org", Slot::Org},         {"artifact_id", Slot::ArtifactId}, {"request_id", Slot::RequestId},
      {"action", Slot::Action},   {"email", Slot::Email},            {"subject", Slot::Subject},
      {"name", Slot::Name},       {"query", Slot::Query},
  };
  for (const auto& e : kSlots)
    if (e.name == placeholder) return e.slot;
  return std::nullopt;
}

// Fills the pattern from left to right, taking one parameter per placeholder. With "/a/{org}/b"
// and the organisation "acme", "/a/" is copied, "{org}" at 3 to 7 is replaced, and the scan goes
// on at 8 to copy "/b", giving "/a/acme/b".
std::expected<std::string, ProtocolError> Route::path(std::initializer_list<Param> params) const {
  const auto mismatch = [this] {
    return client::builder_error(fmt::format("the values given do not fit the path {}", pattern));
  };
  std::string out;
  out.reserve(pattern.size() + 64);
  auto next = params.begin();
  std::size_t i = 0;
  while (i < pattern.size()) {
    const auto open = pattern.find('{', i);
    // Copies the literal text up to the next placeholder, or the whole tail when none is left.
    out.append(pattern.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
    if (open == std::string_view::npos) break;
    const auto close = pattern.find('}', open);
    if (close == std::string_view::npos) return std::unexpected(mismatch());
    const auto slot = slot_of(pattern.substr(open + 1, close - open - 1));
    // Parameters must come in the pattern's order: the slot is compared, so an artifact id cannot
    // land where a request id belongs.
    if (!slot || next == params.end() || next->slot() != *slot) return std::unexpected(mismatch());
    // An encoding refusal stored when the Param was made leaves the function here.
    KYV_TRY_LET(segment, next->encoded());
    out += segment;
    ++next;
    i = close + 1;
  }
  // A surplus parameter is an error too, so a value is never silently dropped.
  if (next != params.end()) return std::unexpected(mismatch());
  return out;
}

// The list is kept by hand: a new route is missing from it until added here. It holds pointers to
// the route constants, not copies.
std::vector<const Route*> all_routes() {
  // std::addressof: no operator lookup, so answer types may stay incomplete here.
  return {
      std::addressof(kServiceInfo), std::addressof(kServiceRecord), std::addressof(kOrgRecord),
      std::addressof(kEmailCode), std::addressof(kPasswordReset), std::addressof(kEmailAccount),
      std::addressof(kRegisterOrg), std::addressof(kSignUp), std::addressof(kVerifyOrg), std::addressof(kRelease),
      std::addressof(kRegisterArtifact), std::addressof(kOrgOverview), std::addressof(kUpdateOrg),
      std::addressof(kAddAdmin), std::addressof(kRemoveAdmin), std::addressof(kListPolicies),
      std::addressof(kPutPolicy), std::addressof(kDeletePolicy), std::addressof(kPutKey),
      std::addressof(kRevokeArtifact), std::addressof(kAuditPage), std::addressof(kMe), std::addressof(kGetName),
      std::addressof(kSetName), std::addressof(kChangePassword), std::addressof(kDirectory),
      std::addressof(kApprovalRequests), std::addressof(kDecideRequest), std::addressof(kHistory),
      std::addressof(kRegisterFile), std::addressof(kFileStatus), std::addressof(kUpdateFile),
      std::addressof(kPersonalRelease), std::addressof(kOpenedReceipt), std::addressof(kShareStatus),
      std::addressof(kRequestShare), std::addressof(kAgentKeys), std::addressof(kAgentRelease),
      std::addressof(kDiscovery), std::addressof(kTokenExchange), std::addressof(kKeySet), std::addressof(kAuthorize),
      std::addressof(kUpdateManifest),
  };
}

namespace detail {

// Builds the path, headers and body, then hands them to the client. The path is checked before
// anything is sent, so a bad parameter costs no request.
[[nodiscard]] std::expected<client::HttpAnswer, ProtocolError> send(const client::ManagedClient& http, const Route& r,
                                                      std::string_view base, std::initializer_list<Param> params,
                                                      std::optional<std::string_view> bearer,
                                                      std::optional<BodyText> body) {
  std::vector<client::Header> headers;
  std::optional<std::string> text;
  if (body) {
    headers.emplace_back("Content-Type", std::string(body->content_type));
    // The text is moved out of the body before the path is built, so the failure branch has a
    // single copy to give to discard_body.
    text = std::move(body->text);
  }
  auto path = r.path(params);
  if (!path) {
    client::discard_body(text);
    return std::unexpected(std::move(path.error()));
  }
  // The token is attached only when the route asks for it, so one passed to another kind of route
  // is not sent. It goes in front of Content-Type.
  if (r.auth == Auth::Bearer && bearer) headers.insert(headers.begin(), {"Authorization", fmt::format("Bearer {}", *bearer)});
  if (r.base == Base::IssuerEndpoint) {
    // The address as the discovery document names it, checked when the document was read.
    client::HttpRequest req;
    req.method = std::string(r.method_name());
    // Base and path are simply joined, without adding or removing a slash.
    req.url = std::string(base) + *path;
    req.headers = std::move(headers);
    req.body = std::move(text);
    req.body_limit = r.body_limit;
    return http.execute(std::move(req));
  }
  return http.send(r.method_name(), base, *path, std::move(headers), std::move(text), r.body_limit);
}

// The counterpart of send for requests made with device credentials. No bearer token is involved,
// and only the body's text is passed on, not its content type.
[[nodiscard]] std::expected<client::HttpAnswer, ProtocolError> send_signed(const client::ManagedClient& http,
                                                             const personal::DeviceCredentials& device,
                                                             const Route& r, std::string_view base,
                                                             std::initializer_list<Param> params,
                                                             std::optional<BodyText> body) {
  std::optional<std::string> text;
  if (body) text = std::move(body->text);
  auto path = r.path(params);
  if (!path) {
    client::discard_body(text);
    return std::unexpected(std::move(path.error()));
  }
  return http.send_signed(device, r.method_name(), base, *path, std::move(text), client::kRequestTimeout, r.body_limit);
}

}  // namespace detail

}  // namespace kyv_protocol::endpoints
