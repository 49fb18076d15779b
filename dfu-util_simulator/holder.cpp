#include "holder.h"

#include "command_line.h"
#include "system.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace sim {

const char* const hold_word = "--hold-unit";

namespace {

// The unit is held this long when held-ms says no number
const unsigned long long default_held_ms = 15000;
// How often the holder looks whether held-ms is still there
const auto held_ms_look = std::chrono::milliseconds(100);

unsigned long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The digits of the file, at most nine of them, as a number of milliseconds
unsigned long long held_ms(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    unsigned long long ms = 0;
    int digits = 0;
    for (char c; digits < 9 && in.get(c);) {
        if (c >= '0' && c <= '9') {
            ms = ms * 10 + static_cast<unsigned>(c - '0');
            ++digits;
        }
    }
    return digits ? ms : default_held_ms;
}

bool is_file(const fs::path& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

} // namespace

bool hold_unit(const fs::path& now, const fs::path& later)
{
    const unsigned long long until = now_ms() + held_ms(now / "held-ms");
    if (start_holder({hold_word, now.u8string(), later.u8string(), std::to_string(until)}))
        return true;
    complain("cannot claim " + later.u8string() + " for the program that holds it");
    return false;
}

// The place the unit moves from is looked at first: looked at the other way round, a move between the two looks
// would find held-ms at neither.
int hold_here(const std::vector<std::string>& args)
{
    if (args.size() != 4)
        return usage;
    const fs::path now = fs::u8path(args[0]);
    const fs::path later = fs::u8path(args[1]);
    const unsigned long long until = std::strtoull(args[2].c_str(), nullptr, 10);
    if (!lock_for_good(now / ".claim"))
        return failed;
    holder_is_ready(args[3]);
    while ((is_file(now / "held-ms") || is_file(later / "held-ms")) && now_ms() < until)
        std::this_thread::sleep_for(held_ms_look);
    std::error_code error;
    fs::remove(later / "held-ms", error);
    return ok;
}

} // namespace sim
