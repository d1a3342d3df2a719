#pragma once
// The byte stream every sender writes and every receiver checks: a fixed
// pseudo-random sequence, so any offset can be verified without keeping a
// copy of what was sent.

#include <cstddef>
#include <cstdint>
#include <vector>

// Which stream a case sends: any bytes, or one where a quarter of the bytes
// are 0xFF (telnet's IAC), so that a telnet bridge escapes as often as a
// stream of binary records could make it.
enum class Stream { plain, ff_rich };

class Pattern {
public:
    // Not a power of two and far above any buffer size, so a lost, doubled
    // or reordered block shows up as a mismatch instead of lining up again.
    static constexpr std::size_t period = 3 * 1024 * 1024 + 12347;
    // Largest run of bytes that at() may be asked for in one go.
    static constexpr std::size_t max_chunk = 1024 * 1024;

    static Pattern const& get(Stream s = Stream::plain);
    // Bytes of the stream from offset pos on; max_chunk of them are valid.
    char const* at(std::uint64_t pos) const { return bytes.data() + pos % period; }

private:
    explicit Pattern(Stream s);
    std::vector<char> bytes;  // period + max_chunk bytes; the tail repeats the head
};

// Checks a received stream against the pattern, byte for byte.
class Checker {
public:
    std::uint64_t pos = 0;     // bytes checked so far
    bool bad = false;          // a byte differed
    std::uint64_t bad_at = 0;  // offset of the first byte that differed
    Stream stream = Stream::plain;

    void feed(char const* p, std::size_t n);
};
