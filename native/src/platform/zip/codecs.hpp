// The decoders of the compression methods we accept, behind one small table.
// A decoder works on whatever input the archive buffer holds and writes into
// the caller's buffer, so an entry is decoded without copies of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/zip/zip.hpp"

namespace pellmora::zip::detail {

struct DecodeStep {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool finished = false;  // the compressed stream has ended
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Makes the decoder ready for a new entry; decoders are kept for the
  // archive's life so that an archive of many small files does not pay for
  // a new decoder state each time.
  [[nodiscard]] virtual Result<void> reset() = 0;
  // `input_ended`: no compressed bytes follow `in`.
  [[nodiscard]] virtual Result<DecodeStep> decode(std::span<const std::uint8_t> in,
                                                  bool input_ended,
                                                  std::span<std::uint8_t> out) = 0;
};

struct Codec {
  std::uint16_t method;
  std::unique_ptr<Decoder> (*create)();
};

// Stored, deflate, bzip2, Zstandard; nothing else.
std::span<const Codec> codecs();

}  // namespace pellmora::zip::detail
