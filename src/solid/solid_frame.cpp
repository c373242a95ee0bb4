/*
 * Maps each SolidFrameCodec to its manifest naming, its one-shot encoder and its memory bound. The
 * three functions switch over the same codec, so the name, the encoded bytes and the reservation
 * of one frame agree.
 */
#include "solid/solid_frame.h"

#include "codec/codec_compress.h"

namespace vex {

// Only the zstd arm passes zstdLevel through, so an xz form always reports level 0 and a brotli
// form 11, whatever level is given.
SolidFrameForm solidFrameForm(SolidFrameCodec codec, uint8_t zstdLevel) {
  switch (codec) {
    case SolidFrameCodec::Xz: return SolidFrameForm{"SOLID_XZ_FRAME", "xz", 0};
    case SolidFrameCodec::Brotli: return SolidFrameForm{"SOLID_BR_FRAME", "br", 11};
    case SolidFrameCodec::Zstd: break;
  }
  return SolidFrameForm{"SOLID_ZSTD_FRAME", "zstd", zstdLevel};
}

Result<BudgetBuffer> encodeSolidFrame(BudgetAllocator* budget, std::string_view stream, SolidFrameCodec codec,
                                      uint8_t zstdLevel) {
  switch (codec) {
    case SolidFrameCodec::Xz: return compressXzOneShot(budget, stream);
    case SolidFrameCodec::Brotli: return compressBrotliOneShot(budget, stream);
    case SolidFrameCodec::Zstd: break;
  }
  return compressZstdOneShot(budget, stream, zstdLevel);
}

uint64_t solidFrameMemory(SolidFrameCodec codec, uint8_t zstdLevel, uint64_t streamLength) {
  switch (codec) {
    case SolidFrameCodec::Xz: return xzOneShotMemory(streamLength);
    case SolidFrameCodec::Brotli: return brotliOneShotMemory(streamLength);
    case SolidFrameCodec::Zstd: break;
  }
  return zstdOneShotMemory(zstdLevel, streamLength);
}

}  // namespace vex
