#pragma once

namespace kesto::comm {

// Result of every head-link layer.
enum ErrorCode {
    kSuccess = 0,
    kCommunicationError = 1,
    kInvalidCheckSum = 2,
    kNoConnection = 3,
    kTimeout = 4,
    kPayloadTooLarge = 5,
    kPackageLoss = 6,
    kIllFormattedData = 7,
};

}  // namespace kesto::comm
