/*
 * Adds an endpoint to a ServiceDouble that takes signed JSON receipts, keeps them in order of
 * arrival and passes each to an optional hook. The signature, the content type and the body are
 * checked in that order, and nothing is stored until all three pass. The route shares ownership of
 * the state, which refers to the ServiceDouble, so that double must outlive any call.
 */
#include "kyv_testing/receipt_double.hpp"

#include <mutex>

#include "kyv_base/json_record.hpp"
#include "kyv_protocol/encoding.hpp"

namespace kyv_testing {

struct ReceiptDouble::State {
  ServiceDouble& service;
  mutable std::mutex mu;
  std::vector<Receipt> receipts;
  std::function<void(const Receipt&)> hook;

  explicit State(ServiceDouble& s) : service(s) {}

  Reply opened(const ServerRequest& req) {
    auto account = service.check_signed(req);
    if (!account) return ServiceDouble::error_body(401, "not_authorized", "signed request: " + account.error());
    if (req.header("content-type") != "application/json")
      return ServiceDouble::error_body(400, "invalid_request", "a receipt is JSON");
    namespace json = kyv_base::json;
    namespace enc = kyv_protocol::encoding;
    auto doc = json::parse(req.body);
    if (!doc) return ServiceDouble::error_body(400, "invalid_request", doc.error().message());
    json::RecordReader r(doc->root());
    Receipt receipt{.account = std::move(*account),
                    .artifact_id = r.req_with("artifact_id", enc::Hex16::read),
                    .txn = r.req_with("txn", enc::Hex16::read)};
    if (auto done = r.finish(); !done) return ServiceDouble::error_body(400, "invalid_request", done.error().message());
    std::function<void(const Receipt&)> run;
    {
      std::lock_guard lock(mu);
      receipts.push_back(receipt);
      // Copied under the lock and run after it, so the hook may call receipts() or on_receipt()
      // without a deadlock. The receipt is stored first, so the hook finds it in the list.
      run = hook;
    }
    if (run) run(receipt);
    return Reply::json("{}");
  }
};

ReceiptDouble::ReceiptDouble(ServiceDouble& service) : state_(std::make_shared<State>(service)) {
  auto st = state_;
  service.on("POST", "/v1/personal/opened", [st](const ServerRequest& r) { return st->opened(r); });
}

ReceiptDouble::~ReceiptDouble() = default;

std::vector<ReceiptDouble::Receipt> ReceiptDouble::receipts() const {
  std::lock_guard lock(state_->mu);
  return state_->receipts;
}

void ReceiptDouble::on_receipt(std::function<void(const Receipt&)> hook) {
  std::lock_guard lock(state_->mu);
  state_->hook = std::move(hook);
}

}  // namespace kyv_testing
