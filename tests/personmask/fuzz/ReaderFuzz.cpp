// libFuzzer target: the model reader and the graph check on arbitrary bytes. Whatever the bytes,
// the result is a model or a refusal; AddressSanitizer reports any read outside the input.
#include "personmask/ModelGraph.h"
#include "personmask/TfliteModel.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto read = lumo::tflite::read(std::span(data, size));
    if (read) {
        (void)lumo::personmask::buildGraph(*read);
    } else if (read.error().empty()) {
        __builtin_trap(); // a refusal always says why
    }
    return 0;
}
