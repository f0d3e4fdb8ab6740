/*
 * Makes, packs and unpacks the view-only package: a zip with one display file and, for converted
 * documents, the original. prepare turns a file on disk into ViewParts, build writes them as an
 * archive in memory, and parse reads such an archive back; build and parse share the same name
 * checks. While parse reads, PackageSource records how far the archive has been consumed, and
 * where entry_data finds a plain layout those ranges are passed to the caller's callback, which
 * may then give up the memory behind them.
 */
#include "kyv_client/viewfile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "kyv_base/utf8.hpp"
#include "kyv_client/convert.hpp"
#include "kyv_client/folder.hpp"
#include "kyv_client/input.hpp"
#include "kyv_format/io.hpp"
#include "secret_file.hpp"

namespace kyv_client::viewfile {
namespace {

namespace fs = std::filesystem;

// Files shown without conversion, and also the endings allowed after "display." in a package.
// Lower case only, since extension lowers a name before it is looked up.
constexpr std::array<std::string_view, 7> kDisplayExtensions = {"pdf", "png", "jpg", "gif", "txt", "jpeg", "webp"};
constexpr std::array<std::string_view, 10> kConvertExtensions = {"doc", "xls", "ppt", "odt", "ods",
                                                                 "odp", "rtf", "docx", "xlsx", "pptx"};
constexpr std::string_view kBadName = "this file name can't be used";
// 1980-01-01 00:00:00, the zip format's earliest date.
constexpr zip_uint16_t kDosDate = 0x0021;
// A regular file that its owner alone can read and write. add_entry shifts it into the upper 16
// bits of the attributes, where zip keeps a Unix mode.
constexpr zip_uint32_t kUnixMode = 0100600;

// The whole rest after the 8 characters of "display." must be a listed ending: "display.pdf"
// passes, "display.PDF" and "display.tar.pdf" don't.
bool is_display_name(std::string_view name) {
  if (!name.starts_with("display.")) return false;
  name.remove_prefix(8);
  return std::ranges::find(kDisplayExtensions, name) != kDisplayExtensions.end();
}

// The slash is refused here so that an original stays a single name and can't describe a path.
// check_entry_name gives a value when it objects, hence the negation.
bool is_original_name(std::string_view rest) {
  return rest.find('/') == std::string_view::npos && !folder::check_entry_name(rest);
}

ClientError malformed(std::string_view reason) {
  return ClientError::rejected(fmt::format("the view-only file is malformed: {}", reason));
}

ClientError invalid(std::string_view text) { return ClientError::invalid(std::string(text)); }

ClientError errno_error(int err) { return ClientError(IoError::from_errno(err)); }

// A zip reader's failure while reading an entry: the system's error, else the reader's text.
ClientError read_error(zip_error_t* e) {
  if (zip_error_system_type(e) == ZIP_ET_SYS) return errno_error(zip_error_code_system(e));
  return ClientError(IoError::other(zip_error_strerror(e)));
}

// The file as `seen` found it (before a conversion read it too), or the change error when it
// moved since, or while it was read.
[[nodiscard]] std::expected<kyv_base::SecretVec, ClientError> read_whole(const fs::path& path, const struct stat& seen) {
  KYV_TRY_LET(file, input::InputFile::open(path, input::Links::Follow));
  const auto& now = file.snapshot();
  const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  // Inode and device catch a file replaced under the same name, size and the two times catch one
  // edited in place.
  if (now.ino != seen.st_ino || now.dev != seen.st_dev || now.size != std::uint64_t(seen.st_size) ||
      !same(now.mtime, seen.st_mtim) || !same(now.ctime, seen.st_ctim))
    return std::unexpected(input::changed_error(path));
  KYV_TRY_LET(in, file.reader());
  auto bytes = kyv_client::detail::read_secret(*in, now.size);
  // finish runs even when the read failed, and its error is returned ahead of the read's. The
  // bytes go out only after it agrees.
  KYV_TRY(file.finish(bytes.has_value()));
  return bytes;
}

// Discarding drops an archive without writing it, which suits every early return. After a
// successful zip_close the pointer must be released first, or the archive would be freed twice.
struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileDeleter {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct ZipSourceDeleter {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDeleter>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileDeleter>;
using ZipSourcePtr = std::unique_ptr<zip_source_t, ZipSourceDeleter>;

// Adds one entry with the package's fixed options; the bytes must outlive the archive.
[[nodiscard]] std::expected<void, ClientError> add_entry(zip_t* za, const std::string& name, kyv_base::ByteView data) {
  // The last argument leaves ownership of the data with the caller. libzip reads it when the
  // archive is closed, not here.
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  if (!src) return std::unexpected(folder::zip_err(zip_get_error(za)));
  const zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // The archive owns the source only once the add succeeds; after a failure it is still ours to
    // free, and after a success it must not be.
    zip_source_free(src);
    return std::unexpected(folder::zip_err(zip_get_error(za)));
  }
  const auto i = zip_uint64_t(index);
  // Fixed level, date and mode keep the local file's time and permissions out of the package.
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0 || zip_file_set_dostime(za, i, 0, kDosDate, 0) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kUnixMode << 16) != 0)
    return std::unexpected(folder::zip_err(zip_get_error(za)));
  return {};
}

// The package as a zip source over memory that remembers where its last read ended: while an
// entry is read, that is how far its data has been consumed.
struct PackageSource {
  kyv_base::ByteView bytes;
  // Where the next read starts; both reads and seeks move it.
  std::uint64_t pos = 0;
  // Moved by reads alone, so a seek doesn't pass for consumed data. parse compares it with the
  // span of the entry being read.
  std::uint64_t last_end = 0;
  zip_error_t error{};
};

// libzip's callback for a read-only source. The state belongs to the caller and must outlive the
// archive, so closing and freeing release nothing here.
zip_int64_t package_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& s = *static_cast<PackageSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s.pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Cut to what is left: with 100 bytes, a position of 90 and a request for 64, this copies
      // 10, and the next read returns 0, which marks the end.
      const std::uint64_t n = std::min<std::uint64_t>(len, s.bytes.size() - s.pos);
      if (n > 0) std::memcpy(data, s.bytes.data() + s.pos, std::size_t(n));
      s.pos += n;
      s.last_end = s.pos;
      return zip_int64_t(n);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s.error);
      if (!st) return -1;
      zip_stat_init(st);
      st->size = s.bytes.size();
      st->comp_size = s.bytes.size();
      st->comp_method = ZIP_CM_STORE;
      st->encryption_method = ZIP_EM_NONE;
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s.error, data, len);
    case ZIP_SOURCE_SEEK: {
      // The helper refuses a target outside the data. That keeps `pos` within the size, and the
      // subtraction in the read case relies on it, being unsigned.
      const zip_int64_t at = zip_source_seek_compute_offset(s.pos, s.bytes.size(), data, len, &s.error);
      if (at < 0) return -1;
      s.pos = zip_uint64_t(at);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return zip_int64_t(s.pos);
    case ZIP_SOURCE_SUPPORTS:
      // No write command is listed, so libzip treats the source as read-only. The -1 ends the
      // argument list.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Zip numbers are little-endian: bytes 50 4b give 0x4b50. Nothing is checked here, so the caller
// must know that the bytes lie inside the view.
std::uint32_t zip_u16(kyv_base::ByteView b, std::uint64_t at) { return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8; }
std::uint32_t zip_u32(kyv_base::ByteView b, std::uint64_t at) { return zip_u16(b, at) | zip_u16(b, at + 2) << 16; }

// Offsets into the package, with `end` one past the last byte.
struct EntrySpan {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// Where each entry's data lies, when the archive has the plain layout in which it is read once
// and never again: the end record last, without comment or zip64 record; a directory that
// agrees with the reader's; every entry's header and data apart from every other's and before
// the directory. Nothing otherwise.
std::optional<std::vector<EntrySpan>> entry_data(kyv_base::ByteView zip, zip_t* za, zip_uint64_t count) {
  // Sizes of the end record, a directory header and a local header, each without its
  // variable-length fields.
  constexpr std::uint64_t kEnd = 22, kCentral = 46, kLocal = 30;
  const std::uint64_t size = zip.size();
  if (size < kEnd) return std::nullopt;
  const std::uint64_t end = size - kEnd;
  // Requires the signature, disk numbers of zero, both entry counts equal to the reader's, and a
  // comment length of zero. With no comment, the record must be the last 22 bytes.
  if (zip_u32(zip, end) != 0x06054b50 || zip_u16(zip, end + 4) != 0 || zip_u16(zip, end + 6) != 0 ||
      zip_u16(zip, end + 8) != count || zip_u16(zip, end + 10) != count || zip_u16(zip, end + 20) != 0)
    return std::nullopt;
  // A zip64 locator is 20 bytes long and sits directly before the end record.
  if (end >= 20 && zip_u32(zip, end - 20) == 0x07064b50) return std::nullopt;
  const std::uint64_t dir = zip_u32(zip, end + 16);
  // The directory must run right up to the end record. This also proves that `dir` is not beyond
  // `end`, which the later bounds rest on.
  if (dir + zip_u32(zip, end + 12) != end) return std::nullopt;

  std::vector<EntrySpan> data(static_cast<std::size_t>(count));
  std::vector<EntrySpan> taken;  // every entry's header and data
  std::uint64_t at = dir;
  for (zip_uint64_t i = 0; i < count; ++i) {
    if (at + kCentral > end || zip_u32(zip, at) != 0x02014b50) return std::nullopt;
    const std::uint32_t method = zip_u16(zip, at + 10), comp = zip_u32(zip, at + 20), local = zip_u32(zip, at + 42);
    const std::uint32_t name_len = zip_u16(zip, at + 28);
    // All ones in a 32-bit field means that the real value is in a zip64 extra field, which isn't
    // read here.
    if (comp == 0xffffffff || zip_u32(zip, at + 24) == 0xffffffff || local == 0xffffffff) return std::nullopt;
    zip_stat_t st;
    zip_stat_init(&st);
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    // The header parsed by hand must match what libzip reports for the same index. Otherwise the
    // span could describe other bytes than the ones libzip will read, and data still needed could
    // be given up.
    if (zip_stat_index(za, i, 0, &st) != 0 || !name || !(st.valid & ZIP_STAT_COMP_SIZE) ||
        !(st.valid & ZIP_STAT_COMP_METHOD) || st.comp_size != comp || st.comp_method != method ||
        at + kCentral + name_len > end ||
        std::string_view(name) != kyv_base::as_chars(zip.subspan(std::size_t(at + kCentral), name_len)))
      return std::nullopt;
    // Steps over the header, name, extra field and comment. For "display.pdf" with neither of the
    // last two, that is 46 + 11 = 57 bytes.
    at += kCentral + name_len + zip_u16(zip, at + 30) + zip_u16(zip, at + 32);

    if (std::uint64_t(local) + kLocal > dir || zip_u32(zip, local) != 0x04034b50) return std::nullopt;
    // The local header has its own name and extra lengths, and the extra field may differ from the
    // directory's, so they are read again. With a header at 0, an 11-byte name and no extra field,
    // data begins at 41; 1000 compressed bytes then give the span 41 to 1041.
    const std::uint64_t begin = local + kLocal + zip_u16(zip, local + 26) + zip_u16(zip, local + 28);
    if (begin + comp > dir) return std::nullopt;
    data[std::size_t(i)] = {begin, begin + comp};
    taken.push_back({local, begin + comp});
  }
  if (at != end) return std::nullopt;
  // Once sorted by start, any overlap shows up between neighbours. Ranges that only touch are
  // fine: one may end at 1041 and the next begin there.
  std::ranges::sort(taken, {}, &EntrySpan::begin);
  for (std::size_t i = 1; i < taken.size(); ++i)
    if (taken[i].begin < taken[i - 1].end) return std::nullopt;
  return data;
}

// The finished archive's bytes, read back from the in-memory source.
[[nodiscard]] std::expected<kyv_base::Bytes, ClientError> source_bytes(zip_source_t* src) {
  zip_stat_t st;
  zip_stat_init(&st);
  // The size must be known beforehand, because the buffer is allocated to fit and filled by a
  // single read; a short read counts as a failure.
  if (zip_source_stat(src, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(src) != 0)
    return std::unexpected(folder::zip_err(zip_source_error(src)));
  kyv_base::Bytes out(std::size_t(st.size));
  const zip_int64_t n = zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  if (n < 0 || std::uint64_t(n) != st.size) return std::unexpected(folder::zip_err(zip_source_error(src)));
  return out;
}

}  // namespace

// Takes what follows the last dot, in lower case: "a.tar.GZ" gives "gz" and ".pdf" gives "pdf". A
// name ending in a dot gives an empty string, one without a dot gives nullopt; plan_for refuses
// both.
std::optional<std::string> extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

std::expected<ViewPlan, std::string_view> plan_for(std::string_view name) {
  const auto ext = extension(name);
  if (!ext || ext->empty()) return std::unexpected(kUnsupportedText);
  if (std::ranges::find(kDisplayExtensions, *ext) != kDisplayExtensions.end()) return ViewPlan::Direct;
  if (std::ranges::find(kConvertExtensions, *ext) != kConvertExtensions.end()) return ViewPlan::Convert;
  return std::unexpected(kUnsupportedText);
}

std::expected<ViewParts, ClientError> prepare(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !kyv_base::utf8::valid(name))
    return std::unexpected(invalid(kBadName));
  struct stat st {};
  // Follows links, as read_whole does when it opens the path. This one result serves the type and
  // size checks and is later compared with the opened file, so it must be taken before anything
  // reads the content.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(input::read_error(path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(invalid("only a single file can be view-only, not a folder"));
  if (auto refused = input::not_regular(path, st.st_mode)) return std::unexpected(std::move(*refused));
  const auto plan = plan_for(name);
  if (!plan) return std::unexpected(invalid(plan.error()));
  const auto size = std::uint64_t(st.st_size);
  const auto too_large = [](int mb) {
    return ClientError::invalid(fmt::format("this file is larger than {} MB, the limit for view-only files", mb));
  };

  ViewParts parts;
  if (*plan == ViewPlan::Direct) {
    // Tested before the file is read into memory. The figure in the message is separate from the
    // constant, so the two have to be changed together.
    if (size > kMaxDisplayBytes) return std::unexpected(too_large(100));
    KYV_TRY_LET(bytes, read_whole(path, st));
    parts.display_name = "display." + *extension(name);
    parts.display = std::move(bytes);
    return parts;
  }
  if (size > kMaxOriginalBytes) return std::unexpected(too_large(256));
  const auto converter = convert::find_converter(*extension(name));
  if (!converter) return std::unexpected(invalid(kNoConverterText));
  KYV_TRY_LET(pdf, convert::convert(*converter, path));
  // Read after the conversion but compared with the state from before it, so a file edited in
  // between is refused instead of being packed beside a PDF of its older content.
  KYV_TRY_LET(bytes, read_whole(path, st));
  parts.display_name = "display.pdf";
  parts.display = std::move(pdf);
  parts.original = Original{name, std::move(bytes)};
  return parts;
}

std::expected<kyv_base::Bytes, ClientError> build(const ViewParts& parts) {
  if (!is_display_name(parts.display_name)) return std::unexpected(invalid("unsupported display file"));
  if (parts.original && !is_original_name(parts.original->name)) return std::unexpected(invalid(kBadName));

  zip_error_t err;
  zip_error_init(&err);
  // Starts as an empty buffer that grows as the archive is written. Declared before the archive
  // pointer, so on an early return the archive is discarded first.
  ZipSourcePtr src(zip_source_buffer_create(nullptr, 0, 0, &err));
  if (!src) {
    ClientError e = folder::zip_err(&err);
    zip_error_fini(&err);
    return std::unexpected(std::move(e));
  }
  // The archive takes its own reference; ours keeps the bytes readable after closing.
  zip_source_keep(src.get());
  ZipPtr za(zip_open_from_source(src.get(), ZIP_TRUNCATE, &err));
  if (!za) {
    zip_source_free(src.get());  // the reference the archive did not take
    ClientError e = folder::zip_err(&err);
    zip_error_fini(&err);
    return std::unexpected(std::move(e));
  }
  zip_error_fini(&err);
  KYV_TRY(add_entry(za.get(), parts.display_name, {parts.display.data(), parts.display.size()}));
  if (parts.original) {
    KYV_TRY(add_entry(za.get(), std::string(kOriginalPrefix) + parts.original->name,
                      {parts.original->bytes.data(), parts.original->bytes.size()}));
  }
  // The entries are compressed here, so `parts` must stay intact until this returns. On failure
  // the archive is still open and its pointer discards it.
  if (zip_close(za.get()) != 0) return std::unexpected(folder::zip_err(zip_get_error(za.get())));
  (void)za.release();  // closed and freed
  return source_bytes(src.get());
}

namespace {

// read_entry, calling `after_block` once each block is in.
std::expected<kyv_base::SecretVec, ClientError> read_entry_with(zip_file_t* entry, std::uint64_t declared,
                                                                std::uint64_t limit,
                                                                const std::function<void()>& after_block) {
  kyv_base::SecretVec out;
  try {
    // Capped by the limit, so a false declared size can't reserve more than an entry may hold.
    out.reserve(std::size_t(std::min(declared, limit)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(errno_error(ENOMEM));
  }
  // A block at a time into the reserved room (past it, for a declared size that lies, each
  // outgrown buffer is wiped), and never beyond limit + 1 bytes.
  std::array<std::uint8_t, 65536> block;
  while (out.size() <= limit) {
    // Asks for up to one byte beyond the limit, to tell a full entry from an oversized one. With a
    // limit of 100000 and full reads, the second request is for 34465 bytes: an entry of exactly
    // 100000 yields 34464 and then 0, a longer one reaches 100001 and is refused below.
    const zip_int64_t n = zip_fread(entry, block.data(), std::min<std::uint64_t>(block.size(), limit + 1 - out.size()));
    if (n < 0) {
      // The block holds decompressed content, so it is wiped on the error path as well as after
      // the loop.
      kyv_base::cleanse(block.data(), block.size());
      return std::unexpected(read_error(zip_file_get_error(entry)));
    }
    if (n == 0) break;
    out.insert(out.end(), block.begin(), block.begin() + n);
    if (after_block) after_block();
  }
  kyv_base::cleanse(block.data(), block.size());
  if (out.size() > limit) return std::unexpected(malformed("an entry is larger than its limit"));
  // The reader checks the checksum but not the length: an entry must be the size it declares.
  if (out.size() != declared) {
    zip_error_t e;
    zip_error_init_with_code(&e, ZIP_ER_INCONS);
    ClientError err = malformed(zip_error_strerror(&e));
    zip_error_fini(&e);
    return std::unexpected(std::move(err));
  }
  return out;
}

}  // namespace

// For callers that don't follow progress: the empty callback is tested before each use and so is
// skipped.
std::expected<kyv_base::SecretVec, ClientError> read_entry(zip_file_t* entry, std::uint64_t declared,
                                                           std::uint64_t limit) {
  return read_entry_with(entry, declared, limit, {});
}

std::expected<ViewParts, ClientError> parse(kyv_base::ByteView package) { return detail::parse(package, {}); }

std::expected<ViewParts, ClientError> detail::parse(kyv_base::ByteView package, const DoneWith& done_with) {
  PackageSource source{package};
  zip_error_init(&source.error);
  // The source's error lives in `source`, which outlives the archive.
  struct Fini {
    zip_error_t* e;
    ~Fini() { zip_error_fini(e); }
  } fini{&source.error};
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(package_source, &source, &err);
  ZipPtr za(src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr);
  if (!za) {
    // The archive takes the source only when it opens, so after a failed open it is freed here;
    // otherwise closing the archive frees it.
    if (src) zip_source_free(src);
    ClientError e = malformed(zip_error_strerror(&err));
    zip_error_fini(&err);
    return std::unexpected(std::move(e));
  }
  zip_error_fini(&err);

  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 1 || count > 2) return std::unexpected(malformed("unexpected contents"));
  // Without a callback the layout isn't examined. If it isn't the plain one, parsing goes on as
  // usual and simply reports nothing.
  const auto spans = done_with ? entry_data(package, za.get(), zip_uint64_t(count)) : std::nullopt;
  std::optional<ViewParts> found;
  std::optional<Original> original;
  for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
    ZipFilePtr file(zip_fopen_index(za.get(), i, 0));
    if (!file) return std::unexpected(malformed(zip_error_strerror(zip_get_error(za.get()))));
    // The raw form is the name as stored, without libzip's conversion, so the UTF-8 check sees the
    // package's own bytes.
    const char* raw = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    const std::string_view name = raw ? raw : "";
    if (!raw || !kyv_base::utf8::valid(name)) return std::unexpected(malformed("entry name is not UTF-8"));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za.get(), i, 0, &opsys, &attributes) != 0)
      return std::unexpected(malformed(zip_error_strerror(zip_get_error(za.get()))));
    // The file type is in the mode's top bits: 0120000 is a symbolic link, while the 0100600 that
    // add_entry writes masks to 0100000 and passes.
    const bool link = opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000;
    if (name.ends_with('/') || name.ends_with('\\') || link)
      return std::unexpected(malformed("only regular files are allowed"));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), i, 0, &st) != 0)
      return std::unexpected(malformed(zip_error_strerror(zip_get_error(za.get()))));
    // A missing size counts as zero, so read_entry_with then refuses any entry that has content.
    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    // Reading an entry consumes its data front to back: what lies behind is told in steps of
    // a megabyte, the rest once the entry is in.
    std::uint64_t told = 0;
    const auto tell = [&](std::uint64_t step) {
      if (!spans) return;
      const EntrySpan span = (*spans)[std::size_t(i)];
      const std::uint64_t reached = source.last_end;
      // Positions outside the span come from libzip reading headers through the same source and
      // are ignored. With a span from 41 and a step of 1048576, the first report comes once
      // 1048617 is reached and the next at least one step after the position reported.
      if (reached <= span.begin || reached > span.end || reached < std::max(told, span.begin) + step) return;
      told = reached;
      // Each report starts at the entry's beginning and reaches further than the last, so the
      // callback gets one growing range per entry, not separate pieces.
      done_with(std::size_t(span.begin), std::size_t(reached));
    };
    std::function<void()> after_block;
    if (spans) after_block = [&] { tell(std::uint64_t(1) << 20); };

    if (is_display_name(name)) {
      if (found) return std::unexpected(malformed("more than one display file"));
      KYV_TRY_LET(bytes, read_entry_with(file.get(), declared, kMaxDisplayBytes, after_block));
      // A step of one reports whatever remains, and for an entry below a megabyte it is usually
      // the only report. It comes after the read succeeded, so the data is no longer needed.
      tell(1);
      found = ViewParts{std::string(name), std::move(bytes), std::nullopt};
    } else if (name.starts_with(kOriginalPrefix)) {
      const std::string_view rest = name.substr(kOriginalPrefix.size());
      if (!is_original_name(rest)) return std::unexpected(malformed("unexpected entry"));
      // A second original is refused before its content is read, as a second display file is
      // above.
      if (original) return std::unexpected(malformed("more than one original"));
      KYV_TRY_LET(bytes, read_entry_with(file.get(), declared, kMaxOriginalBytes, after_block));
      tell(1);
      original = Original{std::string(rest), std::move(bytes)};
    } else {
      return std::unexpected(malformed("unexpected entry"));
    }
  }
  if (!found) return std::unexpected(malformed("no display file"));
  // Entries may come in either order, so the original is held aside until the display file is
  // known to exist.
  found->original = std::move(original);
  return std::move(*found);
}

}  // namespace kyv_client::viewfile
