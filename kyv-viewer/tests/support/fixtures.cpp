/*
 * Makes the test inputs: whole PDF, PNG, JPEG, GIF, WebP and BMP files, returned as bytes.
 * Ordinary files come from the usual libraries (cairo, libpng, libjpeg, giflib, libwebp), whose
 * output arrives through a write callback or is copied from a buffer the library allocated. Files
 * with odd structure, such as locked or pageless PDFs, nested forms or a PNG with no pixel data,
 * are put together by hand with correct lengths, offsets and checksums, so that a reader stops at
 * the intended oddity and not at a slip in the framing. The checked library failures are thrown as
 * exceptions.
 */
#include "fixtures.hpp"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <cairo-pdf.h>
#include <cairo.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

namespace fixtures {

namespace {

// cairo hands over the file in pieces, the last of them when the surface is finished, so the Bytes
// behind `closure` must live until then.
cairo_status_t append_stream(void* closure, const unsigned char* data, unsigned int n) {
  auto* out = static_cast<Bytes*>(closure);
  out->insert(out->end(), data, data + n);
  return CAIRO_STATUS_SUCCESS;
}

// High byte first, as PNG wants: 10000 is 0x2710 and becomes 00 00 27 10. The shift is signed so
// that the loop can end below zero.
void put_be32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

// Low byte first: 54 in four bytes is 36 00 00 00 in hex. `n` is at most 4, since a shift by 32 is
// undefined for this type.
void put_le(Bytes& b, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

// The length counts the data alone, while the checksum covers the type and the data but not the
// length. That is why the two are joined in `body` first.
void png_chunk(Bytes& b, const char* type, const Bytes& data) {
  put_be32(b, std::uint32_t(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  b.insert(b.end(), body.begin(), body.end());
  put_be32(b, std::uint32_t(crc32(0, body.data(), uInt(body.size()))));
}

void png_write(png_structp png, png_bytep data, std::size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
// Does nothing, but has to be given: without it libpng falls back to a flush that takes the io
// pointer for a FILE, and here it is a Bytes.
void png_flush(png_structp) {}

// Returns the count written, by which giflib tells a full write from a failed one.
int gif_write(GifFileType* g, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(g->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

}  // namespace

// Sizes are in points. `draw` may be empty, which gives blank pages; otherwise it gets the cairo
// context as a void pointer and the page index from 0.
Bytes pdf(int pages, double w, double h, const PageDrawer& draw) {
  Bytes out;
  cairo_surface_t* s = cairo_pdf_surface_create_for_stream(append_stream, &out, w, h);
  cairo_t* cr = cairo_create(s);
  for (int p = 0; p < pages; ++p) {
    if (draw) draw(cr, p);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes the rest of the file, cross-reference table included, through the callback,
  // so `out` is incomplete before this.
  cairo_surface_finish(s);
  cairo_surface_destroy(s);
  return out;
}

// `cairo` must be a cairo_t. Positions are in points from the top left with y growing downwards,
// unlike the hand-written page contents below, and colours and alpha run from 0 to 1.
void fill_rect(void* cairo, double x, double y, double w, double h, double r, double g, double b, double a) {
  auto* cr = static_cast<cairo_t*>(cairo);
  cairo_set_source_rgba(cr, r, g, b, a);
  cairo_rectangle(cr, x, y, w, h);
  cairo_fill(cr);
}

Bytes text_pdf(int pages) {
  static const char* kWords[] = {"sealed", "artifact", "viewer", "page", "render", "document", "watermark",
                                 "the", "of", "and", "a", "to", "is", "in", "recipient", "sender"};
  return pdf(pages, 612, 792, [](void* c, int page) {
    auto* cr = static_cast<cairo_t*>(c);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 10.5);
    cairo_set_source_rgb(cr, 0, 0, 0);
    // The seed depends on the page number alone, so a page has the same words on each run and
    // differs from its neighbours. Words are picked from bits 16 and up because the low bits of
    // such a generator repeat quickly.
    unsigned seed = unsigned(page) * 7919u + 1;
    // The last of the 52 baselines is at 60 + 51 x 13.5 = 748.5, still on the 792-point page.
    for (int line = 0; line < 52; ++line) {
      std::string text;
      while (text.size() < 95) {
        seed = seed * 1103515245u + 12345u;
        text += kWords[(seed >> 16) % 16];
        text += ' ';
      }
      cairo_move_to(cr, 54, 60 + line * 13.5);
      cairo_show_text(cr, text.c_str());
    }
  });
}

namespace {

// A PDF written object by object, with a correct cross-reference table.
Bytes raw_pdf(const std::vector<std::string>& objects, const std::string& trailer_extra) {
  std::string s = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (const std::string& body : objects) {
    // Noted before the object is written, so it is the object's first byte. The count of offsets
    // then serves as the object number: objects[0] is object 1, which has to be the catalog
    // because the trailer names it as the root.
    offsets.push_back(s.size());
    s += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  }
  const std::size_t xref = s.size();
  // The table also has the free entry 0, so four objects make a count of 5; /Size below follows
  // the same rule.
  s += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[32];
    // An entry has to be exactly 20 bytes, which the space before the newline completes, because
    // readers find entry n by multiplying.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    s += line;
  }
  s += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + trailer_extra +
       " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return Bytes(s.begin(), s.end());
}

}  // namespace

// The page tree is well formed, so the password is what stands in the way. The strings are 64 hex
// digits for the 32 bytes that each entry needs, and the file ID is there because the standard
// handler mixes it into the key.
Bytes encrypted_pdf() {
  const std::string o(64, 'A'), u(64, '7');  // hex strings no empty password matches
  return raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
                  "<< /Filter /Standard /V 1 /R 2 /Length 40 /O <" + o + "> /U <" + u + "> /P -44 >>"},
                 "/Encrypt 4 0 R /ID [<0123456789abcdef0123456789abcdef> <0123456789abcdef0123456789abcdef>]");
}

// Well formed apart from its empty page tree, so it gets past parsing and fails on the page count.
Bytes pageless_pdf() {
  return raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}, "");
}

namespace {

// /Length counts the body alone; the newline before endstream is outside it.
std::string stream_object(const std::string& dict, const std::string& body) {
  return "<< " + dict + " /Length " + std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream";
}

// Objects 1 to 5 of a two-page document: catalog, pages, the first page (its content is object 6,
// its resources `resources`), and a second page with a blue square (content in object 5).
std::vector<std::string> two_pages(const std::string& resources) {
  // Callers must append object 6 next and then whatever `resources` names, because the place in
  // the list is the object number.
  return {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R /Resources " + resources + " >>",
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R >>",
          stream_object("", "0 0 1 rg 100 100 200 200 re f")};
}

}  // namespace

// The file grows by one object per level while the drawing doubles. With depth 3, object 7 draws 8
// twice and 8 draws 9 twice, so the rectangle in 9 is filled 4 times; with depth 40 it would be
// 2^39, about 550 billion times. `depth` must be at least 1, since the page refers to object 7.
Bytes nested_forms_pdf(int depth) {
  // Form 1 (object 7) is drawn by the first page; form i draws form i + 1 twice.
  std::vector<std::string> objects = two_pages("<< /XObject << /F 7 0 R >> >>");
  const auto stream = stream_object;
  objects.push_back(stream("", "/F Do"));
  for (int i = 0; i < depth; ++i) {
    const int self = 7 + i;
    const bool last = i + 1 == depth;
    // The last form names no further one, as that object would not exist.
    const std::string res = last ? "" : "/Resources << /XObject << /F " + std::to_string(self + 1) + " 0 R >> >>";
    objects.push_back(stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] " + res,
                             last ? "0 0 1 rg 10 10 100 100 re f" : "q /F Do Q q /F Do Q"));
  }
  return raw_pdf(objects, "");
}

// For a side of 20000 the pixels come to 1.2 billion bytes, but just one row of 60000 is held
// here, and zeros deflate to roughly a thousandth of their size.
Bytes zero_image_pdf(std::uint32_t side) {
  // One RGB image of side x side zero bytes, deflated row by row into one stream.
  z_stream z{};
  deflateInit(&z, 9);
  const std::vector<std::uint8_t> row(std::size_t(side) * 3, 0);
  std::vector<std::uint8_t> packed;
  std::vector<std::uint8_t> out(1 << 16);
  // Runs side + 1 times: the extra round brings no input and tells deflate to finish the stream.
  for (std::uint32_t y = 0; y <= side; ++y) {
    z.next_in = const_cast<Bytef*>(row.data());
    z.avail_in = y < side ? uInt(row.size()) : 0;
    const int flush = y < side ? Z_NO_FLUSH : Z_FINISH;
    // A full output buffer means deflate may have more to give, so it is called again until it
    // leaves room.
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      deflate(&z, flush);
      packed.insert(packed.end(), out.data(), out.data() + (out.size() - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  std::string image = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(side) + " /Height " +
                      std::to_string(side) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode " +
                      "/Length " + std::to_string(packed.size()) + " >>\nstream\n";
  image.append(packed.begin(), packed.end());
  image += "\nendstream";
  std::vector<std::string> objects = two_pages("<< /XObject << /I 7 0 R >> >>");
  // An image is drawn into the unit square, so the matrix stretches it over the whole 612 x 792
  // page.
  objects.push_back(stream_object("", "q 612 0 0 792 0 0 cm /I Do Q"));
  objects.push_back(std::move(image));
  return raw_pdf(objects, "");
}

Picture Picture::solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                       std::uint8_t a) {
  Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
    p.rgba[i] = r;
    p.rgba[i + 1] = g;
    p.rgba[i + 2] = b;
    p.rgba[i + 3] = a;
  }
  return p;
}

// Red rises across from 40 to just under 220, green down from 60 to just under 210, and blue waves
// between 28 and 228, so no channel wraps when cast to a byte. Smooth and opaque, it suits lossy
// formats. The sines and cosines are worked out once per column and row rather than per pixel.
Picture Picture::photo(std::uint32_t w, std::uint32_t h) {
  Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  std::vector<float> cx(w), cy(h);
  for (std::uint32_t x = 0; x < w; ++x) cx[x] = std::sin(float(x) * 0.031f);
  for (std::uint32_t y = 0; y < h; ++y) cy[y] = std::cos(float(y) * 0.023f);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = p.at(x, y);
      px[0] = std::uint8_t(40 + 180 * x / std::max(w, 1u));
      px[1] = std::uint8_t(60 + 150 * y / std::max(h, 1u));
      px[2] = std::uint8_t(128 + 100 * cx[x] * cy[y]);
      px[3] = 255;
    }
  return p;
}

Bytes png(const Picture& p) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point, so the exception starts here and does
  // not have to pass through libpng's C frames.
  if (setjmp(png_jmpbuf(png))) fail("png encode");
  png_set_write_fn(png, &out, png_write, png_flush);
  png_set_IHDR(png, info, p.w, p.h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Level 1 is the quickest that still compresses; the decoded pixels are the same at any level.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < p.h; ++y) png_write_row(png, p.rgba.data() + std::size_t(y) * p.w * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Signature, IHDR and IEND make 45 bytes whatever size is claimed, so a limit on huge pictures can
// be tried without any pixels. The header says 8 bits a channel, RGBA, not interlaced.
Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IEND", {});
  return out;
}

namespace {

// The compressor keeps pointers to `err`, `buf` and `size`, so a JpegOut must stay where it was
// made and not be copied. libjpeg's standard error handler ends the process, so errors don't come
// back as exceptions.
struct JpegOut {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  JpegOut() {
    // Set before the compressor is created, because creating it can already report an error.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &buf, &size);
  }
  // To be called once, after the last row. `buf` and `size` are final only after
  // jpeg_finish_compress, and the buffer comes from malloc, so it is copied and then freed.
  Bytes finish() {
    jpeg_finish_compress(&c);
    Bytes out(buf, buf + size);
    jpeg_destroy_compress(&c);
    std::free(buf);
    return out;
  }
};

}  // namespace

Bytes jpeg(const Picture& p, int quality) {
  JpegOut j;
  j.c.image_width = p.w;
  j.c.image_height = p.h;
  j.c.input_components = 4;
  // A libjpeg-turbo colour space that takes RGBA rows as they are; the alpha byte is skipped, so
  // transparency is lost.
  j.c.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&j.c);
  jpeg_set_quality(&j.c, quality, TRUE);
  jpeg_start_compress(&j.c, TRUE);
  while (j.c.next_scanline < p.h) {
    JSAMPROW row = const_cast<std::uint8_t*>(p.rgba.data()) + std::size_t(j.c.next_scanline) * p.w * 4;
    jpeg_write_scanlines(&j.c, &row, 1);
  }
  return j.finish();
}

Bytes jpeg_cmyk(std::uint32_t w, std::uint32_t h, const std::uint8_t cmyk[4], bool adobe) {
  JpegOut j;
  j.c.image_width = w;
  j.c.image_height = h;
  j.c.input_components = 4;
  j.c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&j.c);
  jpeg_set_colorspace(&j.c, JCS_CMYK);
  jpeg_set_quality(&j.c, 100, TRUE);
  // Must come after jpeg_set_colorspace, which turns the marker on for CMYK.
  j.c.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_start_compress(&j.c, TRUE);
  std::vector<std::uint8_t> row(std::size_t(w) * 4);
  // Files with the Adobe marker hold inverted inks: full cyan, {255, 0, 0, 0}, is stored as {0,
  // 255, 255, 255}. Both kinds should thus show the same colour.
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = adobe ? std::uint8_t(255 - cmyk[i % 4]) : cmyk[i % 4];
  while (j.c.next_scanline < h) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&j.c, &r, 1);
  }
  return j.finish();
}

// `indexes` holds each frame's pixels in picture order, top row first, even for interlaced frames.
// A negative `transparent` means that no index is transparent.
Bytes gif(std::uint32_t w, std::uint32_t h, const std::vector<GifFrame>& frames, int transparent) {
  Bytes out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, gif_write, &err);
  if (!g) fail("gif open");
  // Asks for GIF89a, the version that has the graphics control extension used for transparency.
  EGifSetGifVersion(g, true);
  GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  if (EGifPutScreenDesc(g, int(w), int(h), 8, 0, map) == GIF_ERROR) fail("gif screen");
  GifFreeMapObject(map);
  for (const GifFrame& f : frames) {
    if (transparent >= 0) {
      // The first byte says that a transparent index follows, the next two are the delay in
      // hundredths of a second, low byte first, and the last is the index. It applies to the image
      // after it, so it is written before each frame.
      GifByteType gce[4] = {1, 10, 0, GifByteType(transparent)};
      EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    }
    if (EGifPutImageDesc(g, int(f.left), int(f.top), int(f.w), int(f.h), f.interlaced, nullptr) == GIF_ERROR)
      fail("gif frame");
    std::vector<std::uint32_t> order;
    // giflib stores rows in the order they are given, so the interlacing is done here, in four
    // passes. For 11 rows the order is 0 8, 4, 2 6 10, 1 3 5 7 9.
    if (f.interlaced) {
      for (std::uint32_t y = 0; y < f.h; y += 8) order.push_back(y);
      for (std::uint32_t y = 4; y < f.h; y += 8) order.push_back(y);
      for (std::uint32_t y = 2; y < f.h; y += 4) order.push_back(y);
      for (std::uint32_t y = 1; y < f.h; y += 2) order.push_back(y);
    } else {
      for (std::uint32_t y = 0; y < f.h; ++y) order.push_back(y);
    }
    for (std::uint32_t y : order)
      EGifPutLine(g, const_cast<GifPixelType*>(f.indexes.data()) + std::size_t(y) * f.w, int(f.w));
  }
  // Closing writes the end of the file, so `out` is complete only after this.
  EGifCloseFile(g, &err);
  return out;
}

// Lossy files use quality 90. The encoder returns a size of 0 on failure, and its buffer must go
// back through WebPFree.
Bytes webp(const Picture& p, bool lossless) {
  std::uint8_t* data = nullptr;
  const std::size_t n = lossless ? WebPEncodeLosslessRGBA(p.rgba.data(), int(p.w), int(p.h), int(p.w * 4), &data)
                                 : WebPEncodeRGBA(p.rgba.data(), int(p.w), int(p.h), int(p.w * 4), 90, &data);
  if (n == 0) fail("webp encode");
  Bytes out(data, data + n);
  WebPFree(data);
  return out;
}

// Needs at least one frame: the first sets the canvas size, and the others must match it.
Bytes webp_animated(const std::vector<Picture>& frames) {
  WebPAnimEncoderOptions opts;
  WebPAnimEncoderOptionsInit(&opts);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(int(frames[0].w), int(frames[0].h), &opts);
  WebPConfig cfg;
  WebPConfigInit(&cfg);
  cfg.lossless = 1;
  int ts = 0;
  for (const Picture& p : frames) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.width = int(p.w);
    pic.height = int(p.h);
    pic.use_argb = 1;
    WebPPictureImportRGBA(&pic, p.rgba.data(), int(p.w * 4));
    if (!WebPAnimEncoderAdd(enc, &pic, ts, &cfg)) fail("webp frame");
    WebPPictureFree(&pic);
    ts += 100;
  }
  // The empty frame marks the end time, which gives the last picture its duration: three frames
  // start at 0, 100 and 200 ms and end at 300.
  WebPAnimEncoderAdd(enc, nullptr, ts, nullptr);
  WebPData data;
  WebPDataInit(&data);
  if (!WebPAnimEncoderAssemble(enc, &data)) fail("webp assemble");
  Bytes out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return out;
}

Bytes bmp(std::uint32_t w, std::uint32_t h) {
  // A row is padded to a multiple of four bytes: 4 pixels take 12 bytes, and 5 take 15, padded to
  // 16. With the 54 bytes of headers, a 4 x 4 picture makes a file of 54 + 48 = 102 bytes.
  const std::uint32_t row = (w * 3 + 3) & ~3u, pixels = row * h;
  Bytes b = {'B', 'M'};
  put_le(b, 54 + pixels, 4);
  put_le(b, 0, 4);
  put_le(b, 54, 4);
  put_le(b, 40, 4);
  put_le(b, w, 4);
  put_le(b, h, 4);
  put_le(b, 1, 2);
  put_le(b, 24, 2);
  put_le(b, 0, 4);
  put_le(b, pixels, 4);
  put_le(b, 2835, 4);
  put_le(b, 2835, 4);
  put_le(b, 0, 4);
  put_le(b, 0, 4);
  b.resize(b.size() + pixels, 0x80);
  return b;
}

}  // namespace fixtures
