/*
 * libFuzzer entry point that hands each input to QuilloFuzz::messageBytes and returns 0.
 */
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QuilloFuzz::messageBytes(data, size);
    return 0;
}
