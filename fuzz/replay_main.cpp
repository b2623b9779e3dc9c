// Runs a fuzz target without a fuzzing engine: on the files given, or, with none, on a
// fixed-seed stream of inputs shaped like the protocol (header bytes, small lengths,
// host and device directions), so the targets stay exercised in every test run.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            std::ifstream in(argv[i], std::ios::binary);
            const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)),
                                                  std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(input.data(), input.size());
        }
        std::printf("replayed %d inputs\n", argc - 1);
        return 0;
    }
    std::mt19937 rng(20261222);
    const std::uint8_t favourites[] = {0x5A, 0x7A, 0x7B, 0x01, 0x00, 0x02, 0x03, 0xF5, 0x0D, 0x12, 0xFF};
    constexpr int rounds = 20000;
    std::vector<std::uint8_t> input;
    for (int round = 0; round < rounds; ++round) {
        input.resize(rng() % 1200);
        for (auto& b : input) {
            b = (rng() % 3 == 0) ? favourites[rng() % sizeof favourites] : static_cast<std::uint8_t>(rng());
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("ran %d generated inputs\n", rounds);
    return 0;
}
