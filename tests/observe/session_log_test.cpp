// The session log: the escapes (a table, and every byte back through a
// reader), the time, whole lines from threads writing at once, records
// longer than the writer's buffer, and reopen after a rename.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "observe/session_log.h"

namespace {

// Checks the session log's escaped text, its time format and its file handling. escape() gives
// log_escape four output bytes for each input byte, the length of the longest escape, so the whole
// input must be taken. unescape() is its strict inverse, with which the round-trip, long-record
// and thread tests compare logged bytes with the bytes given. The file tests write under a
// temp_dir, read back with slurp() and split with lines_of(); a fixed timespec makes whole lines
// comparable.
std::string escape(const std::string& in) {
    std::string out(in.size() * 4, '\0');
    uint64_t taken = 0;
    out.resize(log_escape(in.data(), in.size(), out.data(), out.size(), &taken));
    EXPECT_EQ(taken, in.size());
    return out;
}

// What a reader of the log does with the text between the quotes; false
// on anything the writer never writes.
bool unescape(const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        // A quote inside the text is written as \x22, so a bare one is an error here. The cast
        // matters where char is signed: 0x80 would otherwise be negative and pass as below 0x7F.
        if (c == '"' || uint8_t(c) < 0x20 || uint8_t(c) >= 0x7F) return false;
        if (c != '\\') {
            out += c;
            continue;
        }
        // Steps onto the character after the backslash; a backslash that ends the text is half an
        // escape.
        if (++i == in.size()) return false;
        switch (in[i]) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            // i stands on the x and both digits must exist: "\x4" has size 3 and i is 1, so i + 2
            // is 3 and it is refused.
            if (i + 2 >= in.size()) return false;
            const std::string hex = in.substr(i + 1, 2);
            // Capital digits are refused, as the writer uses lower case. The check also keeps out
            // the signs and spaces that strtoul would accept.
            if (hex.size() != 2 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
            out += char(strtoul(hex.c_str(), nullptr, 16));
            // Moves to the second digit; the loop's own ++i then passes it.
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

TEST(SessionLogText, Escapes) {
    const struct {
        // A std::string with a given length keeps the zero byte that would end a C string. UTF-8
        // text gets no special treatment: each of its bytes is escaped by itself, so C3 BC becomes
        // \xc3\xbc.
        std::string in;
        const char* out;
    } cases[] = {
        {"boot: ok\r\n", "boot: ok\\r\\n"},
        {"a\tb", "a\\tb"},
        {"C:\\dir", "C:\\\\dir"},
        {"say \"hi\"", "say \\x22hi\\x22"},
        {std::string("\0\x1b[0m\x7f", 6), "\\x00\\x1b[0m\\x7f"},
        {"\x80\xff", "\\x80\\xff"},
        {"gr\xC3\xBC\xC3\x9F"
         "e",
         "gr\\xc3\\xbc\\xc3\\x9fe"},
        {"\\x41", "\\\\x41"},  // text that looks like an escape stays text
        {"", ""},
        {" ~'`{}", " ~'`{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.out) << c.out;
}

TEST(SessionLogText, EveryByteComesBackThroughAReader) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    // The second copy puts byte 0 right after byte 255 and meets every value twice.
    all += all;
    const std::string text = escape(all);
    EXPECT_EQ(text.find('"'), std::string::npos);
    std::string back;
    ASSERT_TRUE(unescape(text, back));
    EXPECT_EQ(back, all);
}

TEST(SessionLogText, StopsAtAWholeEscape) {
    char out[16];
    // 99 is no expected result, so the checks on taken prove that log_escape sets it, even when it
    // takes nothing.
    uint64_t taken = 99;
    // "ab" fits, the 4 bytes of \x01 do not fit in the 3 left.
    EXPECT_EQ(log_escape("ab\x01z", 4, out, 5, &taken), 2u);
    EXPECT_EQ(taken, 2u);
    // Room for exactly one long escape: \x01 fills the 4 bytes and z stays untaken. A caller that
    // loops on taken must offer at least 4 bytes, or such a byte would never go out.
    EXPECT_EQ(log_escape("\x01z", 2, out, 4, &taken), 4u);
    EXPECT_EQ(std::string(out, 4), "\\x01");
    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(log_escape("\r", 1, out, 1, &taken), 0u);
    EXPECT_EQ(taken, 0u);
}

// tm counts years from 1900 and months from 0. timegm reads the fields as UTC, so the machine's
// time zone does not change the expected texts.
timespec utc(int year, int mon, int day, int h, int m, int s, long ns) {
    tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = mon - 1;
    parts.tm_mday = day;
    parts.tm_hour = h;
    parts.tm_min = m;
    parts.tm_sec = s;
    return timespec{timegm(&parts), ns};
}

TEST(SessionLogText, UtcTimeWithMilliseconds) {
    const struct {
        timespec t;
        const char* text;
    } cases[] = {
        {utc(2026, 12, 18, 21, 49, 3, 512000000), "2026-12-18T21:49:03.512Z"},
        {{0, 0}, "1970-01-01T00:00:00.000Z"},
        {utc(2024, 2, 29, 23, 59, 59, 999999999), "2024-02-29T23:59:59.999Z"},  // cut, never rounded up
        {utc(2031, 1, 1, 0, 0, 0, 1000000), "2031-01-01T00:00:00.001Z"},
        {utc(2031, 1, 1, 0, 0, 0, 999999), "2031-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) {
        char out[G_LOG_TIME_SIZE];
        // 24 is the length without the closing zero: 10 for the date, T, 12 for the time and Z.
        EXPECT_EQ(log_format_time(c.t, out), 24u);
        EXPECT_STREQ(out, c.text);
    }
}

struct temp_dir {
    std::string path;
    temp_dir() {
        char name[] = "/tmp/tarvelin-log-XXXXXX";
        path = mkdtemp(name) != nullptr ? name : "";
    }
    ~temp_dir() {
        // An empty path means mkdtemp failed and there is nothing to remove.
        if (!path.empty()) {
            const std::string cmd = "rm -rf '" + path + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
    }
};

// A file that cannot be opened reads as empty text, so it shows up as a mismatch in the caller's
// comparison.
std::string slurp(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            // The mark keeps a cut last line from passing as a whole one: "a\nb" gives "a" and
            // "b<no newline>".
            lines.push_back(text.substr(at) + "<no newline>");
            break;
        }
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

TEST(SessionLogFile, EveryKindOfLine) {
    temp_dir dir;
    const std::string path = dir.path + "/session.log";
    // Declared after dir and so destroyed before it, while the directory still exists.
    G_SESSION_LOG log;
    EXPECT_FALSE(log.is_open());
    EXPECT_EQ(log.record("COM", "x", 1), -EBADF);
    ASSERT_EQ(log.open(path.c_str()), 0);
    EXPECT_TRUE(log.is_open());
    const timespec t = utc(2026, 12, 18, 21, 49, 3, 512000000);
    EXPECT_EQ(log.record("COM", "boot: ok\r\n", 10, &t), 0);
    EXPECT_EQ(log.record("server_03 192.0.2.7:40112", "ls\r", 3, &t), 0);
    EXPECT_EQ(log.dropped("server_04 [2001:db8::5]:40200", "rm \"x\"\n", 7, &t), 0);
    EXPECT_EQ(log.record("COM", "", 0, &t), 0);
    EXPECT_EQ(log.fell_behind(4096, &t), 0);
    // The newline and both quotes each become a question mark. A source can therefore neither
    // start a line of its own nor hold the quote by which a reader finds the data.
    EXPECT_EQ(log.record("odd\n\"source\"", "y", 1, &t), 0);
    EXPECT_EQ(log.record(std::string(200, 's').c_str(), "z", 1, &t), 0);
    EXPECT_EQ(slurp(path),
              "2026-12-18T21:49:03.512Z COM \"boot: ok\\r\\n\"\n"
              "2026-12-18T21:49:03.512Z server_03 192.0.2.7:40112 \"ls\\r\"\n"
              "2026-12-18T21:49:03.512Z server_04 [2001:db8::5]:40200 dropped \"rm \\x22x\\x22\\n\"\n"
              "2026-12-18T21:49:03.512Z COM \"\"\n"
              "2026-12-18T21:49:03.512Z !! log fell behind: 4096 bytes not logged\n"
              "2026-12-18T21:49:03.512Z odd??source? \"y\"\n"
              "2026-12-18T21:49:03.512Z " +
                  std::string(G_SESSION_LOG::SOURCE_MAX, 's') + " \"z\"\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);  // session bytes may hold passwords typed to the device

    // Without a time of its own the line gets the time of writing.
    timespec before;
    clock_gettime(CLOCK_REALTIME, &before);
    EXPECT_EQ(log.record("COM", "now", 3), 0);
    char first[G_LOG_TIME_SIZE];
    log_format_time(before, first);
    const std::vector<std::string> lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 8u);
    // Fixed-width UTC times sort as text in time order. Both sides are cut to milliseconds, so a
    // line written within the same millisecond compares equal and passes.
    EXPECT_GE(lines[7].substr(0, 24), std::string(first, 24));
    EXPECT_EQ(lines[7].substr(24), " COM \"now\"");
}

// A record far longer than the writer's buffer is still one line.
TEST(SessionLogFile, ALongRecordIsOneLine) {
    temp_dir dir;
    const std::string path = dir.path + "/session.log";
    G_SESSION_LOG log;
    ASSERT_EQ(log.open(path.c_str()), 0);
    std::string data;
    // 7 is odd, so each run of 256 bytes holds every value, and each run is shifted by one from
    // the run before. A piece lost or repeated at a buffer's edge then changes the data.
    for (int i = 0; i < 100 * 1024; ++i) data += char((i * 7 + i / 256) & 0xFF);
    const timespec t = utc(2026, 1, 2, 3, 4, 5, 6000000);
    ASSERT_EQ(log.record("COM", data.data(), data.size(), &t), 0);
    ASSERT_EQ(log.record("COM", "end", 3, &t), 0);
    const std::vector<std::string> lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 2u);
    const std::string head = "2026-01-02T03:04:05.006Z COM \"";
    ASSERT_EQ(lines[0].substr(0, head.size()), head);
    ASSERT_EQ(lines[0].back(), '"');
    std::string back;
    // Takes off the head and the closing quote, which is the 1 in the length.
    ASSERT_TRUE(unescape(lines[0].substr(head.size(), lines[0].size() - head.size() - 1), back));
    EXPECT_EQ(back, data);
}

TEST(SessionLogFile, ReopenAfterARenameAndAFailedReopen) {
    temp_dir dir;
    const std::string path = dir.path + "/session.log";
    const timespec t = utc(2026, 12, 18, 0, 0, 0, 0);
    G_SESSION_LOG log;
    ASSERT_EQ(log.open(path.c_str()), 0);
    EXPECT_EQ(log.record("COM", "one", 3, &t), 0);
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    EXPECT_EQ(log.record("COM", "two", 3, &t), 0);  // still the renamed file, as logrotate expects
    EXPECT_EQ(log.reopen(), 0);
    EXPECT_EQ(log.record("COM", "three", 5, &t), 0);
    EXPECT_EQ(slurp(path + ".1"),
              "2026-12-18T00:00:00.000Z COM \"one\"\n"
              "2026-12-18T00:00:00.000Z COM \"two\"\n");
    EXPECT_EQ(slurp(path), "2026-12-18T00:00:00.000Z COM \"three\"\n");

    // The path cannot be opened now: the file in use stays.
    ASSERT_EQ(rename(path.c_str(), (path + ".2").c_str()), 0);
    // A directory in the log's place makes opening it for writing fail with EISDIR, whatever the
    // user's rights.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(log.reopen(), -EISDIR);
    EXPECT_TRUE(log.is_open());
    EXPECT_EQ(log.record("COM", "four", 4, &t), 0);
    EXPECT_EQ(slurp(path + ".2"),
              "2026-12-18T00:00:00.000Z COM \"three\"\n"
              "2026-12-18T00:00:00.000Z COM \"four\"\n");
    EXPECT_EQ(log.open((dir.path + "/missing/x.log").c_str()), -ENOENT);
    EXPECT_EQ(log.record("COM", "five", 4, &t), 0);  // a failed open keeps the file in use too
    EXPECT_EQ(lines_of(slurp(path + ".2")).size(), 3u);
    log.close();
    EXPECT_EQ(log.record("COM", "six", 3, &t), -EBADF);
    // After close() there is no file to replace, so reopen() does not bring the log back.
    EXPECT_EQ(log.reopen(), -EBADF);
}

// Several slots and the COM side at once: every line whole, in each
// source's own order, with its bytes intact (some longer than the buffer).
TEST(SessionLogFile, ThreadsNeverInterleaveLines) {
    temp_dir dir;
    const std::string path = dir.path + "/session.log";
    G_SESSION_LOG log;
    ASSERT_EQ(log.open(path.c_str()), 0);
    constexpr int THREADS = 4;
    constexpr int RECORDS = 300;
    // The bytes depend on the thread and index alone, so the check below can rebuild them without
    // shared storage. Every 50th record has 20000 bytes, the others 1 to 300: index 1 gives 1 + 37
    // = 38.
    auto payload = [](int thread, int i) {
        const size_t n = (i % 50 == 0) ? 20000 : size_t(1 + (i * 37) % 300);
        std::string s(n, '\0');
        for (size_t k = 0; k < n; ++k) s[k] = char((thread * 31 + i + k) & 0xFF);
        return s;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is copied because the loop changes it while threads run; the names taken by reference
        // outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            const std::string source =
                t == 0 ? "COM" : "server_0" + std::to_string(t) + " [::1]:4000" + std::to_string(t);
            for (int i = 0; i < RECORDS; ++i) {
                const std::string p = payload(t, i);
                EXPECT_EQ(log.record(source.c_str(), p.data(), p.size()), 0);
            }
        });
    }
    for (std::thread& t : threads) t.join();

    // The index each source's next line must have, starting at 0. A lost, repeated or swapped
    // record makes the payload comparison fail.
    std::map<std::string, int> next;
    std::string last_time;
    for (const std::string& line : lines_of(slurp(path))) {
        ASSERT_GT(line.size(), 27u);
        ASSERT_EQ(line[23], 'Z') << line.substr(0, 80);
        // Times are taken under the lock: the file is in time order.
        EXPECT_GE(line.substr(0, 24), last_time);
        last_time = line.substr(0, 24);
        const size_t quote = line.find('"');
        ASSERT_NE(quote, std::string::npos);
        ASSERT_EQ(line.back(), '"');
        // The source starts at 25 and ends before the space in front of the quote: for COM the
        // quote is at 29, and 29 - 26 gives 3 characters.
        const std::string source = line.substr(25, quote - 26);
        // Character 8 of "server_01" is its last digit, which holds for thread numbers up to 9.
        const int t = source == "COM" ? 0 : source[8] - '0';
        std::string back;
        ASSERT_TRUE(unescape(line.substr(quote + 1, line.size() - quote - 2), back)) << source;
        EXPECT_EQ(back, payload(t, next[source]++)) << source;
    }
    // A damaged source name would add an entry of its own to the map.
    ASSERT_EQ(next.size(), size_t(THREADS));
    for (const auto& [source, count] : next) EXPECT_EQ(count, RECORDS) << source;
}

}  // namespace
