// Each type's own decoder run over the whole picture to hear what it says (see image_damage.h).
// libjpeg and libpng report through callbacks that must not return: they jump back to the call
// that set them up, whose frame holds only what may be left behind by such a jump.
#include "hostsim/cli/image_damage.h"

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <jpeglib.h>  // after <cstdio>: it uses FILE without including it
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <Iex.h>

#include "hostsim/cli/image_kind.h"
#include "hostsim/cli/tiff_reader.h"

namespace korvane_render {

namespace {

// ---- JPEG: the warnings that mean rows or blocks were made up; others (an unknown JFIF
// revision, stray bytes between segments) leave the picture whole.
bool losesPicture(int code) {
  switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_BOGUS_PROGRESSION:
      return true;
    // Unlisted codes count as harmless, so jpegMessage counts such a warning but keeps no text for
    // it.
    default:
      return false;
  }
}

// Carries what the two callbacks hear back to jpegDamage. An empty first means no damage was
// heard; once filled it is not replaced, so the earliest cause is the one reported.
struct JpegErrors {
  jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
  std::jmp_buf escape;
  bool listening = true;  // off once the last row is decoded: a missing end marker loses nothing
  // Kept apart from the text, so that jpegDamage can throw std::bad_alloc instead of calling the
  // picture damaged.
  bool outOfMemory = false;
  char first[JMSG_LENGTH_MAX] = "";
};

// Replaces libjpeg's error_exit, which must not return: it records the cause and jumps to the
// setjmp in jpegDamage. A warning already kept in first stays there, as it came before the
// failure.
void jpegFailed(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  errors->outOfMemory = info->err->msg_code == JERR_OUT_OF_MEMORY;
  if (errors->first[0] == '\0') info->err->format_message(info, errors->first);
  std::longjmp(errors->escape, 1);
}

void jpegMessage(j_common_ptr info, int level) {
  if (level >= 0) return;  // trace lines
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  // libjpeg's own emit_message keeps this count, so its replacement has to do it too.
  ++info->err->num_warnings;
  if (errors->listening && errors->first[0] == '\0' && losesPicture(info->err->msg_code))
    info->err->format_message(info, errors->first);
}

std::string jpegDamage(const uint8_t* bytes, size_t size) {
  JpegErrors errors;
  jpeg_decompress_struct info;
  // Fills in the whole manager, so the two callbacks can only be put in place after it.
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegFailed;
  errors.manager.emit_message = jpegMessage;
  // Returns 0 when set and 1 after jpegFailed's jump. It has to stand before the first call that
  // may fail, as the jump needs a filled escape.
  if (setjmp(errors.escape)) {
    jpeg_destroy_decompress(&info);
    if (errors.outOfMemory) throw std::bad_alloc();
    return errors.first;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  // Only whether every block decodes matters, not the exact pixels.
  info.dct_method = JDCT_IFAST;
  info.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&info);
  // Taken from libjpeg's image pool, so jpeg_destroy_decompress also frees it after a jump. A C++
  // object made here would have its destructor skipped.
  JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                              info.output_width * info.output_components, 1);
  while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, row, 1);
  // Has to come before jpeg_finish_decompress, which reads on to the end marker and may warn
  // there. A fatal error is still recorded.
  errors.listening = false;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return errors.first;
}

// ---- PNG
struct PngRead {
  const uint8_t* bytes;
  size_t size;
  // Stays at or below size, so size - position in pngData cannot wrap.
  size_t position = 0;
  char first[256] = "";
};

void pngFailed(png_structp png, png_const_charp message) {
  auto* read = static_cast<PngRead*>(png_get_error_ptr(png));
  if (read->first[0] == '\0') std::snprintf(read->first, sizeof read->first, "%s", message);
  png_longjmp(png, 1);
}

void pngWarned(png_structp, png_const_charp) {}  // a warning leaves the picture whole

void pngData(png_structp png, png_bytep out, png_size_t count) {
  auto* read = static_cast<PngRead*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below runs only when enough bytes are left: with size
  // 100 and position 96, a count of 8 exceeds the 4 left and ends the decoding.
  if (count > read->size - read->position) png_error(png, "premature end of data");
  std::memcpy(out, read->bytes + read->position, count);
  read->position += count;
}

// Frees libpng's structures on each way out of pngDamage, including the throw when info could not
// be made. The jump lands inside the object's scope, so its destructor still runs.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

std::string pngDamage(const uint8_t* bytes, size_t size) {
  PngRead read{bytes, size, 0, ""};
  PngReader reader;
  // Made before setjmp, so a jump back does not leave its scope and its memory is freed on return.
  std::vector<uint8_t> row;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, pngFailed, pngWarned);
  if (!reader.png) throw std::bad_alloc();
  reader.info = png_create_info_struct(reader.png);
  if (!reader.info) throw std::bad_alloc();
  if (setjmp(png_jmpbuf(reader.png))) {
    // libpng says "Out of memory", "Insufficient memory" or zlib's "insufficient memory".
    if (std::strstr(read.first, "memory")) throw std::bad_alloc();
    return read.first;
  }
  png_set_read_fn(reader.png, &read, pngData);
  png_read_info(reader.png, reader.info);
  // Gives 7 for an Adam7 interlaced picture and 1 otherwise; each pass goes over all rows. It must
  // precede png_read_update_info, and the row size is right only after that.
  const int passes = png_set_interlace_handling(reader.png);
  png_read_update_info(reader.png, reader.info);
  row.resize(png_get_rowbytes(reader.png, reader.info));
  const png_uint_32 height = png_get_image_height(reader.png, reader.info);
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(reader.png, row.data(), nullptr);
  // Reads the chunks after the picture up to the end chunk, so a file cut off behind its last row
  // is reported too.
  png_read_end(reader.png, nullptr);
  return "";
}

// ---- TIFF: the first page, the one OpenCV reads.
std::string tiffFirstError(const std::string& name, const uint8_t* bytes, size_t size) {
  const TiffInMemory file(name, bytes, size);
  const std::string& first = file.firstError();
  TIFF* tiff = file.tiff();
  if (!tiff) return first.empty() ? "not a TIFF file libtiff opens" : first;
  const bool tiled = TIFFIsTiled(tiff);
  const uint32_t pieces = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  const tmsize_t pieceSize = tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
  // Checked before the buffer is made: a negative size turned into size_t would ask for a huge
  // one.
  if (pieceSize <= 0) return first.empty() ? "no picture data" : first;
  std::vector<uint8_t> piece(static_cast<size_t>(pieceSize));
  for (uint32_t i = 0; i < pieces; ++i) {
    const tmsize_t got = tiled ? TIFFReadEncodedTile(tiff, i, piece.data(), pieceSize)
                               : TIFFReadEncodedStrip(tiff, i, piece.data(), pieceSize);
    if (got < 0) return first.empty() ? "cannot decode its picture data" : first;
  }
  // Whatever text first holds counts as damage here, even when no piece returned an error.
  return first;
}

std::string tiffDamage(const std::string& name, const uint8_t* bytes, size_t size) {
  const std::string first = tiffFirstError(name, bytes, size);
  if (saysOutOfMemory(first)) throw std::bad_alloc();
  return first;
}

// ---- WebP: libwebp gives a status code, no text.
std::string webpDamage(const uint8_t* bytes, size_t size) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return "libwebp does not match its header";
  VP8StatusCode status = WebPGetFeatures(bytes, size, &config.input);
  if (status == VP8_STATUS_OK) {
    status = WebPDecode(bytes, size, &config);
    // WebPDecode allocates the output buffer itself; it is freed whether or not the decoding
    // succeeded.
    WebPFreeDecBuffer(&config.output);
  }
  switch (status) {
    case VP8_STATUS_OK: return "";
    case VP8_STATUS_OUT_OF_MEMORY: throw std::bad_alloc();
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    default: return "decoding failed";
  }
}

// ---- OpenEXR
class MemoryInput : public Imf::IStream {
 public:
  // Keeps the pointer without copying, so the bytes must outlive the stream.
  MemoryInput(const std::string& name, const uint8_t* bytes, size_t size)
      : Imf::IStream(name.c_str()), bytes_(bytes), size_(size) {}
  bool read(char out[], int count) override {
    if (count < 0 || static_cast<size_t>(count) > size_ - position_)
      throw Iex::InputExc("Early end of file");  // OpenEXR's own file reader's words
    std::memcpy(out, bytes_ + position_, static_cast<size_t>(count));
    position_ += static_cast<size_t>(count);
    // False once the last byte is taken: of 10 bytes, reading 4 at position 6 succeeds and returns
    // false, while asking for 5 there throws.
    return position_ < size_;
  }
  uint64_t tellg() override { return position_; }
  void seekg(uint64_t position) override { position_ = static_cast<size_t>(position); }

 private:
  const uint8_t* bytes_;
  size_t size_;
  size_t position_ = 0;
};

std::string exrDamage(const std::string& name, const uint8_t* bytes, size_t size) {
  try {
    MemoryInput stream(name, bytes, size);
    Imf::InputFile file(stream);
    const Imath::Box2i window = file.header().dataWindow();
    const Imf::ChannelList& channels = file.header().channels();
    size_t count = 0;
    for (auto it = channels.begin(); it != channels.end(); ++it) ++count;
    // The data window includes both ends: 10 to 19 is 10 pixels wide.
    const size_t width = static_cast<size_t>(window.max.x) - window.min.x + 1;
    // Every row is decoded into the same one-row buffer (a y stride of 0).
    std::vector<float> row(width * count);
    // The channels lie interleaved in the row: with 4 of them, neighbouring pixels are 16 bytes
    // apart.
    const size_t xStride = count * sizeof(float);
    Imf::FrameBuffer frame;
    size_t c = 0;
    for (auto it = channels.begin(); it != channels.end(); ++it, ++c) {
      const Imf::Channel& channel = it.channel();
      // OpenEXR adds x / xSampling times the stride to a slice's base, so the base is moved back
      // by the window's left edge. With min.x 10, sampling 1 and 4 channels it lies 160 bytes
      // before row[c], and x = 10 lands on row[c].
      const intptr_t origin = reinterpret_cast<intptr_t>(row.data() + c) -
                              static_cast<intptr_t>(window.min.x / channel.xSampling) *
                                  static_cast<intptr_t>(xStride);
      // Asking for FLOAT makes OpenEXR convert half and integer channels, so one float buffer fits
      // them all.
      frame.insert(it.name(), Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(origin), xStride, 0,
                                         channel.xSampling, channel.ySampling));
    }
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
    return "";
  } catch (const std::bad_alloc&) {
    // Without this handler the next one would turn running out of memory into a damage text.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

// The bytes alone choose the decoder; name is passed on only to the TIFF and OpenEXR readers. An
// empty result means no damage was heard, or a kind that is not examined here. Running out of
// memory leaves as std::bad_alloc.
std::string damageOf(const std::string& name, const uint8_t* bytes, size_t size) {
  switch (imageKindOf(bytes, size)) {
    case ImageKind::jpeg: return jpegDamage(bytes, size);
    case ImageKind::png: return pngDamage(bytes, size);
    case ImageKind::tiff: return tiffDamage(name, bytes, size);
    case ImageKind::webp: return webpDamage(bytes, size);
    case ImageKind::openExr: return exrDamage(name, bytes, size);
    case ImageKind::other: break;
  }
  return "";
}

}  // namespace korvane_render
