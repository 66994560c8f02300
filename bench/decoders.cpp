// Peer decoders and inflate floors at their quickest honest settings: CRCs not checked where
// the library lets us (the module never checks them), Adler-32 left as each checks it.
#include "decoders.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if PNGBENCH_HAVE_SPNG
#include <spng.h>
#endif
#if PNGBENCH_HAVE_STB
#include <stb/stb_image.h>
#endif
#if PNGBENCH_HAVE_LODEPNG
#include <lodepng.h>
#endif
#if PNGBENCH_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif
#if PNGBENCH_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#if PNGBENCH_HAVE_WUFFS
#include "wuffs-v0.4.c"  // declarations only: the implementation is built as C beside
#endif

namespace bench {

namespace {

// ---- libpng ---------------------------------------------------------------------------------

struct MemReader {
    // Borrowed from the caller's file, which has to outlive the decode.
    const uint8_t* data;
    size_t size;
    // Stays at or below size, which ReadFromMemory's bounds check relies on.
    size_t pos;
};

// libpng expects exactly n bytes or an error, so a short file cannot be passed on as a partial
// read. png_error leaves through ErrorToJump and does not come back here.
void ReadFromMemory(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<MemReader*>(png_get_io_ptr(png));
    if (n > r->size - r->pos) png_error(png, "read past the end");
    std::memcpy(out, r->data + r->pos, n);
    r->pos += n;
}

// The error pointer is the message argument of LibpngDecode: null when the caller wants no text,
// otherwise a buffer of at least 128 bytes, the bound used below. The jump lands at the setjmp in
// LibpngDecode, because libpng does not allow an error handler to return.
void ErrorToJump(png_structp png, png_const_charp message) {
    auto* text = static_cast<char*>(png_get_error_ptr(png));
    if (text) std::snprintf(text, 128, "%s", message);
    png_longjmp(png, 1);
}

// Replaces libpng's default handler, which would print each warning to stderr.
void WarnNothing(png_structp, png_const_charp) {}

// Decodes into image (resized when too small) with row pointers rows; canonical: packing and
// 16-to-8 stripping on, so that the rows are the canonical form.
bool LibpngDecode(const Bytes& file, bool canonical, Bytes* image, std::vector<png_bytep>* rows,
                  size_t* rowBytes, char* message) {
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, message, ErrorToJump, WarnNothing);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    MemReader reader{file.data(), file.size(), 0};
    // Errors in the calls below come back here as a second return. The image and row vectors
    // belong to the caller, so they survive the jump and need no cleanup in this branch.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, ReadFromMemory);
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_read_info(png, info);
    if (canonical) {
        // Packing gives each 1, 2 or 4-bit sample a byte of its own without scaling it, so a 1-bit
        // sample becomes 0 or 1, not 255. Stripping keeps the high byte of a 16-bit sample: 0x12FF
        // becomes 0x12.
        png_set_packing(png);
        png_set_strip_16(png);
    }
    png_set_interlace_handling(png);
    // Has to follow the transforms and come before the row size is asked for, since it updates
    // info to describe the transformed rows.
    png_read_update_info(png, info);
    png_uint_32 height = png_get_image_height(png, info);
    *rowBytes = png_get_rowbytes(png, info);
    // The buffer only grows, so decoding the same image again allocates nothing here and may leave
    // unused bytes after the last row.
    if (image->size() < *rowBytes * height) image->resize(*rowBytes * height);
    rows->resize(height);
    // The row pointers are built after the resize, which may move the image; they are rebuilt on
    // every call for the same reason.
    for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = image->data() + *rowBytes * y;
    // With interlace handling on, this runs all the passes itself. png_read_end is not called, so
    // chunks after the image data are not processed.
    png_read_image(png, rows->data());
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// Decode keeps the file's own sample layout in buffers that are reused from call to call. Capture
// takes the separate route through LibpngCanon, with its own buffers and the canonical transforms,
// so it leaves image_ and rows_ alone.
class LibpngDecoder : public Decoder {
public:
    const char* Name() const override { return "libpng"; }
    DecoderKind Kind() const override { return DecoderKind::Peer; }
    // Makes room ahead of Decode. reserve is enough for rows_, since LibpngDecode sets its length
    // and then fills it without a new allocation.
    void Prepare(const Bytes&, const PngFacts& facts) override {
        if (image_.size() < facts.RawBytes()) image_.resize(facts.RawBytes());
        rows_.reserve(facts.height);
    }
    bool Decode(const Bytes& file, const PngFacts&) override {
        size_t rowBytes = 0;
        // A null message means that the reason for a failure is dropped and only false comes back.
        return LibpngDecode(file, false, &image_, &rows_, &rowBytes, nullptr);
    }
    bool Capture(const Bytes& file, const PngFacts&, Canon* out) override {
        // The text stays local: a failed capture reports just false.
        std::string error;
        return LibpngCanon(file, out, &error);
    }
    void Release() override {
        // Swapping with an empty temporary gives the memory back, which clear() would not do since
        // it keeps the capacity.
        Bytes().swap(image_);
        std::vector<png_bytep>().swap(rows_);
    }

private:
    Bytes image_;
    std::vector<png_bytep> rows_;
};

// ---- libspng --------------------------------------------------------------------------------

#if PNGBENCH_HAVE_SPNG
class SpngDecoder : public Decoder {
public:
    const char* Name() const override { return "spng"; }
    DecoderKind Kind() const override { return DecoderKind::Peer; }
    void Prepare(const Bytes&, const PngFacts& facts) override {
        // SPNG_FMT_PNG keeps the file's layout: 16-bit samples widen nothing.
        if (image_.size() < facts.RawBytes()) image_.resize(facts.RawBytes());
    }
    bool Decode(const Bytes& file, const PngFacts&) override { return Run(file); }
    // Needs no earlier Prepare, as it sizes image_ itself. Taking the larger of the two sizes
    // keeps a buffer that was prepared for a bigger image from shrinking.
    bool Capture(const Bytes& file, const PngFacts& facts, Canon* out) override {
        // Deinterlacing packed samples ORs them in: start from zeros, as a fresh buffer would.
        image_.assign(std::max<size_t>(image_.size(), facts.RawBytes()), 0);
        if (!Run(file)) return false;
        CanonFromPacked(image_.data(), facts.RowBytes(), facts, false, out);
        return true;
    }
    void Release() override { Bytes().swap(image_); }

private:
    // Each step runs only if those before it succeeded, so one spng_ctx_free at the end serves
    // success and failure alike.
    bool Run(const Bytes& file) {
        spng_ctx* ctx = spng_ctx_new(0);
        if (!ctx) return false;
        spng_set_crc_action(ctx, SPNG_CRC_USE, SPNG_CRC_USE);
        // An image wider or higher than 16777216 pixels is refused, which makes Run return false.
        spng_set_image_limits(ctx, 1u << 24, 1u << 24);
        bool ok = spng_set_png_buffer(ctx, file.data(), file.size()) == 0;
        size_t size = 0;
        // Run does not grow image_: a size beyond what Prepare or Capture provided counts as a
        // failure, not as a reason to allocate.
        ok = ok && spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size) == 0 && size <= image_.size();
        // Flags of 0 leave tRNS unapplied, in keeping with the file's own layout.
        ok = ok && spng_decode_image(ctx, image_.data(), size, SPNG_FMT_PNG, 0) == 0;
        spng_ctx_free(ctx);
        return ok;
    }
    Bytes image_;
};
#endif

// ---- stb_image ------------------------------------------------------------------------------

#if PNGBENCH_HAVE_STB
class StbDecoder : public Decoder {
public:
    const char* Name() const override { return "stb"; }
    DecoderKind Kind() const override { return DecoderKind::Peer; }
    // stb_image allocates its output itself, so there is no buffer to prepare or release, and each
    // call includes that allocation and its freeing.
    bool Decode(const Bytes& file, const PngFacts&) override {
        int w = 0, h = 0, c = 0;
        // The last argument, 0, asks for no channel conversion.
        stbi_uc* p = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &c, 0);
        if (!p) return false;
        stbi_image_free(p);
        return true;
    }
    bool Capture(const Bytes& file, const PngFacts&, Canon* out) override {
        int w = 0, h = 0, c = 0;
        stbi_uc* p = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &c, 0);
        if (!p) return false;
        // With req_comp 0 stb hands over its internal channel count, which tRNS may raise.
        out->width = uint32_t(w);
        out->height = uint32_t(h);
        out->channels = uint32_t(c);
        // Copied out because stb_image owns p, which is freed next. The factors are widened to
        // size_t before they are multiplied, so a large image does not overflow int.
        out->samples.assign(p, p + size_t(w) * size_t(h) * size_t(c));
        stbi_image_free(p);
        return true;
    }
    // Capture's samples follow stb_image's layout, not the canonical one: a palette image, for
    // instance, arrives as colours and not as indices.
    bool StbForm() const override { return true; }
};
#endif

// ---- lodepng --------------------------------------------------------------------------------

#if PNGBENCH_HAVE_LODEPNG
class LodepngDecoder : public Decoder {
public:
    const char* Name() const override { return "lodepng"; }
    DecoderKind Kind() const override { return DecoderKind::Peer; }
    bool Decode(const Bytes& file, const PngFacts&) override {
        // Starts as null so that the free below is harmless when lodepng fails before allocating
        // anything.
        unsigned char* out = nullptr;
        bool ok = Run(file, &out);
        std::free(out);
        return ok;
    }
    bool Capture(const Bytes& file, const PngFacts& facts, Canon* canon) override {
        unsigned char* out = nullptr;
        // lodepng packs sub-byte images as one run of bits: three rows of 10 one-bit pixels take
        // 30 bits, hence 4 bytes, where padded rows would take 3 * 2 = 6. A row size of 0 passes
        // that on to CanonFromPacked.
        bool ok = Run(file, &out);
        // Sub-byte rows come without padding bits between them.
        if (ok) CanonFromPacked(out, facts.bitDepth < 8 ? 0 : facts.RowBytes(), facts, true, canon);
        // Runs on failure too, in case lodepng had already allocated the output.
        std::free(out);
        return ok;
    }

private:
    // The file's own layout (color_convert off): no conversion work, as for the others.
    static bool Run(const Bytes& file, unsigned char** out) {
        LodePNGState state;
        lodepng_state_init(&state);
        state.decoder.ignore_crc = 1;
        // With conversion off, lodepng returns the PNG's own colour type and depth, so info_raw
        // need not be set.
        state.decoder.color_convert = 0;
        unsigned w = 0, h = 0;
        unsigned error = lodepng_decode(out, &w, &h, &state, file.data(), file.size());
        // Frees what the state holds, after a failed decode as well. The pixels are separate and
        // stay with the caller.
        lodepng_state_cleanup(&state);
        return error == 0;
    }
};
#endif

// ---- Wuffs ----------------------------------------------------------------------------------

#if PNGBENCH_HAVE_WUFFS
// Timed into the pixel format its image config reports (BGR for RGB, indices and a BGRA
// palette for a palette image ...), as Wuffs' own users do; CRCs and Adler-32 skipped, its
// quirk covering both. Capture asks for stb_image's form instead.
class WuffsDecoder : public Decoder {
public:
    // The struct's size is known only through this call, so the decoder lives in a byte buffer
    // that Png() casts.
    WuffsDecoder() : decoder_(sizeof__wuffs_png__decoder()) {}
    const char* Name() const override { return "wuffs"; }
    DecoderKind Kind() const override { return DecoderKind::Peer; }
    bool Packaged() const override { return false; }
    // Decodes just the image config to learn the sizes. It cannot report a failure, but Run
    // repeats Start on the same file and returns false there.
    void Prepare(const Bytes& file, const PngFacts&) override {
        wuffs_base__image_config config;
        if (!Start(file, &config)) return;
        // max_incl is the upper end of the range Wuffs gives for its work buffer, so a buffer of
        // that size is enough.
        uint64_t work = wuffs_png__decoder__workbuf_len(Png()).max_incl;
        if (work_.size() < work) work_.resize(work);
        uint64_t pixels = PixelBytes(config.pixcfg);
        if (pixels_.size() < pixels) pixels_.resize(pixels);
    }
    bool Decode(const Bytes& file, const PngFacts&) override { return Run(file, 0); }
    bool Capture(const Bytes& file, const PngFacts& facts, Canon* out) override {
        // A palette image counts as three channels, or four once it has a tRNS chunk, whatever
        // alpha values that chunk holds.
        uint32_t channels = facts.colorType == 0   ? 1
                            : facts.colorType == 4 ? 2
                            : facts.colorType == 2 ? 3
                            : facts.colorType == 6 ? 4
                                                   : (facts.trns.empty() ? 3 : 4);
        // Two channels fall through to RGBA as well; the loop further down picks grey and alpha
        // out of it.
        uint32_t format = channels == 1   ? WUFFS_BASE__PIXEL_FORMAT__Y
                          : channels == 3 ? WUFFS_BASE__PIXEL_FORMAT__RGB
                                          : WUFFS_BASE__PIXEL_FORMAT__RGBA_NONPREMUL;
        // Sizes the buffers for the reported format, and above all work_, which the resize below
        // does not touch.
        Prepare(file, facts);
        // The reported format may need less than the one asked for. A 100 by 100 palette image
        // takes 10000 index bytes plus 1024 for the palette, but 40000 as RGBA. Four bytes a pixel
        // covers every format chosen above.
        if (pixels_.size() < uint64_t(facts.width) * facts.height * 4)
            pixels_.resize(uint64_t(facts.width) * facts.height * 4);
        if (!Run(file, format)) return false;
        out->width = facts.width;
        out->height = facts.height;
        out->channels = channels;
        size_t count = size_t(facts.width) * facts.height;
        out->samples.resize(count * channels);
        if (channels == 2) {
            // Wuffs has no grey+alpha destination: grey is R of its RGBA.
            for (size_t i = 0; i < count; ++i) {
                out->samples[2 * i] = pixels_[4 * i];
                out->samples[2 * i + 1] = pixels_[4 * i + 3];
            }
        } else {
            // One copy is enough because Wuffs lays the rows out without gaps, at width times
            // bytes per pixel, starting at the front of pixels_.
            std::memcpy(out->samples.data(), pixels_.data(), count * channels);
        }
        return true;
    }
    bool StbForm() const override { return true; }
    std::string LastError() const override { return error_; }
    // decoder_ stays allocated, so the object can be used again after another Prepare.
    void Release() override {
        Bytes().swap(pixels_);
        Bytes().swap(work_);
    }

private:
    wuffs_png__decoder* Png() { return reinterpret_cast<wuffs_png__decoder*>(decoder_.data()); }

    // Counts whole bytes per pixel, so 24-bit BGR gives 3. An indexed image keeps its palette in
    // the same slice as its indices: 100 by 50 pixels need 5000 + 1024 = 6024 bytes.
    static uint64_t PixelBytes(const wuffs_base__pixel_config& c) {
        uint64_t bits = wuffs_base__pixel_format__bits_per_pixel(&c.private_impl.pixfmt);
        bool indexed = wuffs_base__pixel_format__is_indexed(&c.private_impl.pixfmt);
        return uint64_t(c.private_impl.width) * c.private_impl.height * (bits / 8) +
               (indexed ? WUFFS_BASE__PIXEL_FORMAT__INDEXED__PALETTE_BYTE_LENGTH : 0);
    }

    // Turns a Wuffs status into a bool and records the step with its message. A success leaves
    // error_ as it was, so the text is meaningful only after a call that returned false.
    bool Check(wuffs_base__status status, const char* step) {
        if (wuffs_base__status__is_ok(&status)) return true;
        error_ = std::string(step) + ": " + wuffs_base__status__message(&status);
        return false;
    }

    // A fresh decoder (its large internal buffers left as they are, as Wuffs allows) and the
    // image config; src_ reads file.
    bool Start(const Bytes& file, wuffs_base__image_config* config) {
        if (!Check(wuffs_png__decoder__initialize(
                       Png(), decoder_.size(), WUFFS_VERSION,
                       WUFFS_INITIALIZE__LEAVE_INTERNAL_BUFFERS_UNINITIALIZED),
                   "initialize")) {
            return false;
        }
        // Comes after initialize, which resets the decoder and its quirks, and before any input is
        // read.
        wuffs_png__decoder__set_quirk(Png(), WUFFS_BASE__QUIRK_IGNORE_CHECKSUM, 1);
        // The cast only meets the signature: the buffer serves as a reader, so Wuffs does not
        // write to the file. true says that no more input will follow.
        src_ = wuffs_base__ptr_u8__reader(const_cast<uint8_t*>(file.data()), file.size(), true);
        // Leaves src_ just past what the config needed. decode_frame goes on from there, so file
        // must stay alive and unchanged until then.
        return Check(wuffs_png__decoder__decode_image_config(Png(), config, &src_), "config");
    }

    // format 0: the one the image config reports.
    bool Run(const Bytes& file, uint32_t format) {
        wuffs_base__image_config config;
        if (!Start(file, &config)) return false;
        if (format != 0) {
            // Swaps the pixel format and keeps the size. This has to happen before PixelBytes is
            // checked and before the pixel buffer is built, as both read the config.
            wuffs_base__pixel_config__set(
                &config.pixcfg, format, WUFFS_BASE__PIXEL_SUBSAMPLING__NONE,
                config.pixcfg.private_impl.width, config.pixcfg.private_impl.height);
        }
        uint64_t work = wuffs_png__decoder__workbuf_len(Png()).max_incl;
        // Only checks and never allocates, so the cost of growing a buffer stays out of Decode.
        // Prepare must have seen an image that needs at least as much.
        if (work > work_.size() || PixelBytes(config.pixcfg) > pixels_.size()) {
            error_ = "buffers not prepared";
            return false;
        }
        wuffs_base__pixel_buffer buffer;
        // The slice may be longer than the image: the row stride follows from the config's width,
        // not from the slice's length.
        if (!Check(wuffs_base__pixel_buffer__set_from_slice(
                       &buffer, &config.pixcfg,
                       wuffs_base__make_slice_u8(pixels_.data(), pixels_.size())),
                   "pixel buffer")) {
            return false;
        }
        // BLEND__SRC overwrites the destination, so pixels left from an earlier decode do not show
        // through transparent ones.
        return Check(wuffs_png__decoder__decode_frame(
                         Png(), &buffer, &src_, WUFFS_BASE__PIXEL_BLEND__SRC,
                         wuffs_base__make_slice_u8(work_.data(), size_t(work)), nullptr),
                     "decode");
    }

    Bytes decoder_;  // a wuffs_png__decoder, sized at run time as Wuffs asks
    // A member because two calls share its read position: Start moves it past the config, and
    // Run's frame decode continues there.
    wuffs_base__io_buffer src_{};
    Bytes pixels_, work_;
    std::string error_;
};
#endif

// ---- Floors ---------------------------------------------------------------------------------

class InflateFloor : public Decoder {
public:
    DecoderKind Kind() const override { return DecoderKind::Floor; }
    void Prepare(const Bytes&, const PngFacts& facts) override {
        // The spare byte exposes a stream that is too long. If 1000 bytes are expected, a stream
        // of 1001 still fits but reports 1001, and the size comparison in Decode fails it instead
        // of accepting a cut-off result.
        if (out_.size() < facts.InflatedBytes() + 1) out_.resize(facts.InflatedBytes() + 1);
    }
    void Release() override { Bytes().swap(out_); }

protected:
    // Scratch output: the floors judge a run by its status and byte count, and do not look at the
    // contents.
    Bytes out_;
};

class ZlibFloor : public InflateFloor {
public:
    const char* Name() const override { return "inflate-zlib"; }
    bool Decode(const Bytes&, const PngFacts& facts) override {
        z_stream z{};
        if (inflateInit(&z) != Z_OK) return false;
        z.next_in = const_cast<Bytef*>(facts.idat.data());
        z.avail_in = uInt(facts.idat.size());
        z.next_out = out_.data();
        z.avail_out = uInt(out_.size());
        // All the input and room for all the output are there from the start, so a single call
        // with Z_FINISH must reach the end of the stream.
        int rc = inflate(&z, Z_FINISH);
        uint64_t got = z.total_out;
        inflateEnd(&z);
        // Z_STREAM_END also means that the Adler-32 matched. A stream that stops early or needs
        // more room returns another code.
        return rc == Z_STREAM_END && got == facts.InflatedBytes();
    }
};

#if PNGBENCH_HAVE_ISAL
class IsalFloor : public InflateFloor {
public:
    // Held on the heap and reused for every decode, since the state carries its window and tables
    // inside it.
    IsalFloor() : state_(new inflate_state) {}
    const char* Name() const override { return "inflate-isal"; }
    bool Decode(const Bytes&, const PngFacts& facts) override {
        isal_inflate_init(state_.get());
        // Set after the init, which resets this field. It makes ISA-L read the zlib wrapper and
        // check the Adler-32, where the default expects raw deflate.
        state_->crc_flag = ISAL_ZLIB;
        state_->next_in = const_cast<uint8_t*>(facts.idat.data());
        state_->avail_in = uint32_t(facts.idat.size());
        state_->next_out = out_.data();
        state_->avail_out = uint32_t(out_.size());
        int rc = isal_inflate(state_.get());
        // ISAL_DECOMP_OK alone does not prove completion: it also comes back when the input runs
        // out or the output is full. The block state shows that the end of the stream was reached.
        return rc == ISAL_DECOMP_OK && state_->block_state == ISAL_BLOCK_FINISH &&
               state_->total_out == facts.InflatedBytes();
    }

private:
    std::unique_ptr<inflate_state> state_;
};
#endif

#if PNGBENCH_HAVE_LIBDEFLATE
class LibdeflateFloor : public InflateFloor {
public:
    // The allocation may fail; Available then returns false, and Decode must not be called.
    LibdeflateFloor() : d_(libdeflate_alloc_decompressor()) {}
    ~LibdeflateFloor() override { libdeflate_free_decompressor(d_); }
    const char* Name() const override { return "inflate-libdeflate"; }
    bool Available() const override { return d_ != nullptr; }
    bool Decode(const Bytes&, const PngFacts& facts) override {
        size_t got = 0;
        // Because got is passed, libdeflate accepts a stream shorter than the buffer and reports
        // its real length, which the spare byte in out_ makes necessary.
        auto rc = libdeflate_zlib_decompress(d_, facts.idat.data(), facts.idat.size(), out_.data(),
                                             out_.size(), &got);
        return rc == LIBDEFLATE_SUCCESS && got == facts.InflatedBytes();
    }

private:
    // Owned by this object and kept across decodes, so its allocation is not part of any of them.
    libdeflate_decompressor* d_;
};
#endif

// Copies as many bytes as the raw image holds and decodes nothing, as a lower bound to set the
// decoders against.
class MemcpyFloor : public Decoder {
public:
    const char* Name() const override { return "memcpy"; }
    DecoderKind Kind() const override { return DecoderKind::Floor; }
    void Prepare(const Bytes&, const PngFacts& facts) override {
        // assign writes every byte, so the page faults of first touching the source fall here and
        // not in Decode.
        if (from_.size() < facts.RawBytes()) from_.assign(facts.RawBytes(), 0x5A);
        if (to_.size() < facts.RawBytes()) to_.resize(facts.RawBytes());
    }
    bool Decode(const Bytes&, const PngFacts& facts) override {
        // The length comes from facts and not from the buffers, which may still be larger from an
        // earlier image.
        std::memcpy(to_.data(), from_.data(), facts.RawBytes());
        // Keeps the copy observable.
        volatile uint8_t sink = to_.empty() ? 0 : to_[to_.size() / 2];
        (void)sink;
        return true;
    }
    void Release() override {
        Bytes().swap(from_);
        Bytes().swap(to_);
    }

private:
    Bytes from_, to_;
};

}  // namespace

// Decodes with the canonical transforms and takes the dimensions and channel count from ParsePng.
// A false return can come from either of them or from the size check at the end.
bool LibpngCanon(const Bytes& file, Canon* out, std::string* error) {
    // The initial text stands if decoding fails without ErrorToJump having run, as when the read
    // struct cannot be created.
    char message[128] = "libpng failed";
    Bytes image;
    std::vector<png_bytep> rows;
    size_t rowBytes = 0;
    if (!LibpngDecode(file, true, &image, &rows, &rowBytes, message)) {
        *error = message;
        return false;
    }
    PngFacts facts;
    if (!ParsePng(file, &facts, error)) return false;
    out->width = facts.width;
    out->height = facts.height;
    out->channels = facts.Channels();
    image.resize(rowBytes * facts.height);
    out->samples = std::move(image);
    // Demands exactly one byte per sample: 10 by 4 pixels of RGB must give 10 * 4 * 3 = 120 bytes.
    return out->samples.size() == uint64_t(facts.width) * facts.height * facts.Channels();
}

// libpng is in every build, and the others join as their build switches allow. The order of the
// pushes is the order callers see.
std::vector<std::unique_ptr<Decoder>> MakePeers() {
    std::vector<std::unique_ptr<Decoder>> v;
    v.push_back(std::make_unique<LibpngDecoder>());
#if PNGBENCH_HAVE_SPNG
    v.push_back(std::make_unique<SpngDecoder>());
#endif
#if PNGBENCH_HAVE_STB
    v.push_back(std::make_unique<StbDecoder>());
#endif
#if PNGBENCH_HAVE_LODEPNG
    v.push_back(std::make_unique<LodepngDecoder>());
#endif
#if PNGBENCH_HAVE_WUFFS
    v.push_back(std::make_unique<WuffsDecoder>());
#endif
    return v;
}

// zlib and memcpy are in every build. The libdeflate entry is added even if its allocation failed,
// so callers have to ask Available before using it.
std::vector<std::unique_ptr<Decoder>> MakeFloors() {
    std::vector<std::unique_ptr<Decoder>> v;
    v.push_back(std::make_unique<ZlibFloor>());
#if PNGBENCH_HAVE_ISAL
    v.push_back(std::make_unique<IsalFloor>());
#endif
#if PNGBENCH_HAVE_LIBDEFLATE
    v.push_back(std::make_unique<LibdeflateFloor>());
#endif
    v.push_back(std::make_unique<MemcpyFloor>());
    return v;
}

}  // namespace bench
