// The long runs' command line:
//     quelvane_longrun kill [--rounds N] [--seed S]
//     quelvane_longrun faults [--minutes M] [--seed S]
// It prints the seed (a run repeats with the same one), the counts and every failure; the exit
// status is 1 when anything failed.
#include <cstdlib>
#include <exception>
#include <random>
#include <string>

#include "LongRun.h"

using namespace quelvane::longrun;

namespace {

int usage() {
    std::cerr << "usage: quelvane_longrun kill [--rounds N] [--seed S] | faults [--minutes M] [--seed S]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string run = argv[1];
    KillOptions kill;
    FaultOptions faults;
    std::random_device device;
    std::mt19937::result_type seed = device();
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const long long value = std::stoll(argv[i + 1]);
        if (option == "--rounds")
            kill.rounds = static_cast<int>(value);
        else if (option == "--minutes")
            faults.duration = std::chrono::minutes(value);
        else if (option == "--seed")
            seed = static_cast<std::mt19937::result_type>(value);
        else
            return usage();
    }
    if (argc % 2 != 0 || (run != "kill" && run != "faults")) return usage();
    std::cout << "seed " << seed << std::endl;
    std::mt19937 random(seed);
    try {
        return (run == "kill" ? runKillRounds(kill, random) : runFaultRounds(faults, random)) ? EXIT_SUCCESS
                                                                                              : EXIT_FAILURE;
    } catch (const std::exception& e) {
        std::cout << "the run stopped: " << e.what() << std::endl;
        return EXIT_FAILURE;
    }
}
