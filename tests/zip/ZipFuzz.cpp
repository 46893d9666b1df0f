// libFuzzer target for the zip reader (built with -DLUMO_FUZZ=ON and clang).
#include "ZipInvariants.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    auto items = lumo::MiniZip::read(std::span<const std::uint8_t>(data, size));
    std::string failure = lumo::test::zipInvariantFailure(data, size, items);
    if (!failure.empty()) {
        std::fprintf(stderr, "zip invariant broken: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
