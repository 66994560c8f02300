// The peers (libpng, libspng, stb_image, lodepng; Wuffs where built) and the floors (inflate-only
// with each inflater, memcpy), each decoding a whole file from memory. Our pipeline is in ours.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "png_facts.h"

namespace bench {

enum class DecoderKind { Ours, Peer, Floor };

// One way of decoding. Decode must do the whole job every call; buffers it keeps between calls
// (an output image, an inflater's state) are set up by Prepare, outside the timings, and only
// grow, so that preparing for every file of a set once serves them all.
class Decoder {
public:
    virtual ~Decoder() = default;
    virtual const char* Name() const = 0;
    virtual DecoderKind Kind() const = 0;
    virtual bool Available() const { return true; }
    // A peer from a Debian package. Wuffs is built from source: it is measured beside the
    // packaged peers, with targets of its own, and never counts as the fastest of them.
    virtual bool Packaged() const { return true; }
    virtual void Prepare(const Bytes& file, const PngFacts& facts) {
        (void)file;
        (void)facts;
    }
    virtual bool Decode(const Bytes& file, const PngFacts& facts) = 0;
    // The decoded pixels in canonical form, or stb's form when StbForm() (false: no check).
    virtual bool Capture(const Bytes& file, const PngFacts& facts, Canon* out) {
        (void)file;
        (void)facts;
        (void)out;
        return false;
    }
    virtual bool StbForm() const { return false; }
    // Why the last Decode or Capture failed, when the decoder can say.
    virtual std::string LastError() const { return ""; }
    // Frees what Prepare kept (a tall image's output buffer is large).
    virtual void Release() {}
};

std::vector<std::unique_ptr<Decoder>> MakePeers();
std::vector<std::unique_ptr<Decoder>> MakeFloors();

// libpng's canonical decode: the reference every other decoder is compared with.
bool LibpngCanon(const Bytes& file, Canon* out, std::string* error);

}  // namespace bench
