// Stored copy, zlib raw inflate, libbz2 and libzstd, each behind Decoder.
#include "platform/zip/codecs.hpp"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace pellmora::zip::detail {
namespace {

class StoredDecoder final : public Decoder {
 public:
  Result<void> reset() override { return {}; }
  Result<DecodeStep> decode(std::span<const std::uint8_t> in, bool input_ended,
                            std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(in.size(), out.size());
    if (n > 0) std::memcpy(out.data(), in.data(), n);  // an empty span may have no data pointer
    return DecodeStep{n, n, input_ended && n == in.size()};
  }
};

class DeflateDecoder final : public Decoder {
 public:
  ~DeflateDecoder() override {
    if (initialised_) inflateEnd(&stream_);
  }

  Result<void> reset() override {
    const int rc = initialised_ ? inflateReset(&stream_) : inflateInit2(&stream_, -MAX_WBITS);
    if (rc != Z_OK) return std::unexpected(corrupt());
    initialised_ = true;
    return {};
  }

  Result<DecodeStep> decode(std::span<const std::uint8_t> in, bool input_ended,
                            std::span<std::uint8_t> out) override {
    // The input comes from the archive's buffer, well within zlib's uInt;
    // a caller's longer output buffer is filled in parts.
    out = out.first(std::min<std::size_t>(out.size(), UINT_MAX));
    stream_.next_in = const_cast<Bytef*>(in.data());
    stream_.avail_in = static_cast<uInt>(in.size());
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    const DecodeStep step{in.size() - stream_.avail_in, out.size() - stream_.avail_out,
                          rc == Z_STREAM_END};
    if (rc == Z_STREAM_END || rc == Z_OK) return step;
    // No progress: more input is needed, and a stream that cannot get any is
    // cut short.
    if (rc == Z_BUF_ERROR && !input_ended) return step;
    return std::unexpected(corrupt());
  }

 private:
  static Error corrupt() { return Error::decoder("corrupt deflate stream"); }

  z_stream stream_{};
  bool initialised_ = false;
};

class Bzip2Decoder final : public Decoder {
 public:
  ~Bzip2Decoder() override { end(); }

  Result<void> reset() override {
    // libbz2 has no reset: a finished stream must be ended and begun anew.
    end();
    std::memset(&stream_, 0, sizeof stream_);
    const int rc = BZ2_bzDecompressInit(&stream_, 0, 0);
    if (rc != BZ_OK) return std::unexpected(error_for(rc));
    initialised_ = true;
    return {};
  }

  Result<DecodeStep> decode(std::span<const std::uint8_t> in, bool input_ended,
                            std::span<std::uint8_t> out) override {
    out = out.first(std::min<std::size_t>(out.size(), UINT_MAX));  // as for deflate
    stream_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data()));
    stream_.avail_in = static_cast<unsigned>(in.size());
    stream_.next_out = reinterpret_cast<char*>(out.data());
    stream_.avail_out = static_cast<unsigned>(out.size());
    const int rc = BZ2_bzDecompress(&stream_);
    const DecodeStep step{in.size() - stream_.avail_in, out.size() - stream_.avail_out,
                          rc == BZ_STREAM_END};
    if (rc == BZ_STREAM_END) return step;
    if (rc != BZ_OK) return std::unexpected(error_for(rc));
    // Only a call with no input left that still yields nothing proves the
    // stream cut short: the last input bytes may finish a block that the
    // next call writes out.
    if (input_ended && in.empty() && step.produced == 0) {
      return std::unexpected(Error::decoder("decompression not finished but EOF reached"));
    }
    return step;
  }

 private:
  void end() {
    if (initialised_) BZ2_bzDecompressEnd(&stream_);
    initialised_ = false;
  }

  static Error error_for(int rc) {
    switch (rc) {
      case BZ_DATA_ERROR_MAGIC:
        return Error::decoder("bzip2: bz2 header missing");
      case BZ_MEM_ERROR:
        return Error::decoder("bzip2: out of memory");
      case BZ_PARAM_ERROR:
        return Error::decoder("bzip2: invalid parameters");
      case BZ_DATA_ERROR:
      default:
        return Error::decoder("bzip2: invalid data");
    }
  }

  bz_stream stream_{};
  bool initialised_ = false;
};

class ZstdDecoder final : public Decoder {
 public:
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }

  Result<void> reset() override {
    if (context_ == nullptr) context_ = ZSTD_createDCtx();
    if (context_ == nullptr) {
      return std::unexpected(Error::decoder(ZSTD_getErrorString(ZSTD_error_memory_allocation)));
    }
    const std::size_t rc = ZSTD_DCtx_reset(context_, ZSTD_reset_session_only);
    if (ZSTD_isError(rc)) return std::unexpected(Error::decoder(ZSTD_getErrorName(rc)));
    in_frame_ = false;
    seen_frame_ = false;
    return {};
  }

  Result<DecodeStep> decode(std::span<const std::uint8_t> in, bool input_ended,
                            std::span<std::uint8_t> out) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    if (!in.empty() || in_frame_) {
      const std::size_t rc = ZSTD_decompressStream(context_, &output, &input);
      if (ZSTD_isError(rc)) return std::unexpected(Error::decoder(ZSTD_getErrorName(rc)));
      // 0: the frame is complete and all of its output has been handed out.
      in_frame_ = rc != 0;
      if (rc == 0) seen_frame_ = true;
    }
    if (input_ended && in.empty() && output.pos == 0 && (in_frame_ || !seen_frame_)) {
      return std::unexpected(Error::decoder(ZSTD_getErrorString(ZSTD_error_srcSize_wrong)));
    }
    // Further frames may follow a frame; the entry ends with its data.
    const bool finished = !in_frame_ && seen_frame_ && input_ended && input.pos == in.size();
    return DecodeStep{input.pos, output.pos, finished};
  }

 private:
  ZSTD_DCtx* context_ = nullptr;
  bool in_frame_ = false;    // a frame has begun and is not yet complete
  bool seen_frame_ = false;  // at least one frame completed: empty data is no frame
};

template <class D>
std::unique_ptr<Decoder> make() {
  return std::make_unique<D>();
}

constexpr std::array<Codec, 4> table{{
    {0, &make<StoredDecoder>},
    {8, &make<DeflateDecoder>},
    {12, &make<Bzip2Decoder>},
    {93, &make<ZstdDecoder>},
}};

}  // namespace

std::span<const Codec> codecs() {
  return table;
}

}  // namespace pellmora::zip::detail
