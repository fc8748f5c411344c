/*
 * libFuzzer entry point that hands each input to QuilloFuzz::rowBytes and returns 0.
 */
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QuilloFuzz::rowBytes(data, size);
    return 0;
}
