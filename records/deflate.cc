#include "records/deflate.h"

#include <zlib.h>

#include <limits>

#include "base/text_format.h"

namespace azd {
namespace {

// A window of 8 KiB covers a record and a dictionary of its size; the hash
// of memory level 7 is 32 KiB, cleared on every reset. Larger settings pack
// these texts no smaller and cost more to reset.
constexpr int kWindowBits = 13;
constexpr int kMemoryLevel = 7;
constexpr int kLevel = 1;  // the packing is done once per record, on the discovery's own thread

bool Fits(size_t n) { return n <= std::numeric_limits<uInt>::max(); }

const Bytef* BytesOf(std::string_view text) { return reinterpret_cast<const Bytef*>(text.data()); }

}  // namespace

struct Deflater::Stream {
  z_stream z{};
  ~Stream() { deflateEnd(&z); }
};

Deflater::Deflater(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
Deflater::Deflater(Deflater&&) noexcept = default;
Deflater& Deflater::operator=(Deflater&&) noexcept = default;
Deflater::~Deflater() = default;

Result<Deflater> Deflater::Make() {
  auto stream = std::make_unique<Stream>();
  // Negative window bits: raw deflate, without zlib's header and checksum.
  if (deflateInit2(&stream->z, kLevel, Z_DEFLATED, -kWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    // deflateEnd on a stream that failed to start is harmless: it finds no state.
    return Fail("cannot start deflate");
  }
  return Deflater(std::move(stream));
}

Result<std::string> Deflater::Pack(std::string_view text, std::string_view dictionary) {
  z_stream& z = stream_->z;
  if (!Fits(text.size()) || !Fits(dictionary.size())) return Fail("text too long to deflate");
  if (deflateReset(&z) != Z_OK) return Fail("cannot reset deflate");
  if (!dictionary.empty() &&
      deflateSetDictionary(&z, BytesOf(dictionary), static_cast<uInt>(dictionary.size())) != Z_OK) {
    return Fail("cannot set the deflate dictionary");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = const_cast<Bytef*>(BytesOf(text));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return Fail("deflate did not finish");
  out.resize(out.size() - z.avail_out);
  return out;
}

Result<std::string> Inflate(std::string_view packed, std::string_view dictionary, size_t size) {
  if (!Fits(packed.size()) || !Fits(dictionary.size()) || !Fits(size)) return Fail("text too long to inflate");
  z_stream z{};
  if (inflateInit2(&z, -kWindowBits) != Z_OK) return Fail("cannot start inflate");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  if (!dictionary.empty() && inflateSetDictionary(&z, BytesOf(dictionary), static_cast<uInt>(dictionary.size())) != Z_OK) {
    return Fail("cannot set the inflate dictionary");
  }
  // One byte more than expected, so that a longer text shows as one.
  std::string out(size + 1, '\0');
  z.next_in = const_cast<Bytef*>(BytesOf(packed));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  if (status != Z_STREAM_END || z.avail_in != 0 || z.avail_out != 1) {
    return Fail(Sprintf("packed text is damaged (inflate status %v)", status));
  }
  out.resize(size);
  return out;
}

}  // namespace azd
