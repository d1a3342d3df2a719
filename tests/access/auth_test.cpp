// Browser logins: the users file line by line, Basic credentials against
// fixed hashes and against hashes made now by mkpasswd and openssl, a
// reload while other threads check, and the 401 answer.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access/auth.h"

namespace {

// Made once with the tools users run; the passwords are in the names.
const char* const YESCRYPT_WONDERLAND = "$y$j9T$NvWig1NlrU.rpzqQ.sLUF1$0UBJUl6lEm44NFnsq3ZAXZzdG6n4.UN8cpGa.VH6J78";
const char* const SHA512_BUILDER =
    "$6$GlbrEEJk5gvItDWW$V7SDLld2Uihvbk3VOW4djG7HtNEO/tblDPzghbmfr4LLTY4INlsJoxlav9HkQk3cvTy8TmFdWzeC9CRUhV6cv1";
// The password itself holds two colons, "pa:ss:word", so a check with it passes only if the
// credentials are split at their first colon.
const char* const YESCRYPT_PA_SS_WORD = "$y$j9T$aV1aVFfsPmMT4h4cbEK1T0$v2u24lzhy5hQNajpMRH9oiAIWdg5ElL8aRZvAIDR.TB";
const char* const SHA512_GRUSSE =  // "grüße" in UTF-8
    "$6$Z7s2GEnIyvSLIT5j$Fev3bVaaohQtzNyNtu7wuctWkQD0r3W8w4.xK9dWb098asC3uel99BiqS1WR9mKjOUzUmA6Ggasf1NXIALJtu/";
const char* const BCRYPT_X = "$2b$05$wE2sZuz3KNU6EMmZNj/TkegF5bdviHi5nN.5DlhFm4eKOK.twiQum";

// Standard base64 with padding: three bytes make 24 bits, cut into four 6-bit indexes into A.
// "bob" is 0x626F62, which gives 24, 38, 61 and 34, so "Ym9i".
std::string base64(const std::string& in) {
    static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Adding to i instead of subtracting from the size keeps inputs of zero or one byte from
    // wrapping the unsigned size around.
    for (; i + 2 < in.size(); i += 3) {
        // Without the uint8_t casts a byte above 0x7F, as in the UTF-8 names, could be
        // sign-extended where char is signed and push the index past the end of A.
        uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
        out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
    }
    // The loop leaves zero, one or two bytes. One byte fills two characters, the second with four
    // spare zero bits: "a" becomes "YQ==". An empty rest adds nothing.
    if (in.size() - i == 1) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += {A[v >> 18], A[(v >> 12) & 63], '=', '='};
    } else if (in.size() - i == 2) {
        // Two bytes fill three characters, the last with two spare zero bits: the "er" that ends
        // "bob:builder" becomes "ZXI=". The spare-bits cases of the credentials table set such
        // bits by hand, as this encoder can't produce them.
        uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
        out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], '='};
    }
    return out;
}

std::string basic(const std::string& user_pass) { return "Basic " + base64(user_pass); }

// One text with five users that mixes what the parser has to accept: comments, an empty line, one
// CRLF among LF endings, a name beyond ASCII, three hash methods and a last line without a
// newline. Tests count on the five users and their roles, so a change here has to be matched
// there.
std::string users_text() {
    return std::string("# who may use the console\n") + "\n" + "alice:rw:" + YESCRYPT_WONDERLAND + "\n" +
           "bob:ro:" + SHA512_BUILDER + "\r\n" + "# a comment between users\n" + "colon:rw:" + YESCRYPT_PA_SS_WORD +
           "\n" + "j\xC3\xBCrgen:ro:" + SHA512_GRUSSE + "\n" + "carol:rw:" + BCRYPT_X;  // no final newline
}

// Owns one file under /tmp for the length of a test and unlinks it at the end. It should not be
// copied, since the destructor of each copy would unlink the same path.
struct temp_file {
    std::string path;
    explicit temp_file(const std::string& text) {
        // A writable array and not a pointer to a literal, because mkstemp puts the chosen letters
        // in place of the X's. For the same reason path is taken after the call.
        char name[] = "/tmp/tarvelin-auth-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            // EXPECT and not ASSERT: a fatal gtest assertion returns from its function with a
            // value, which a constructor can't do.
            EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
            close(fd);
        }
    }
    // Truncates the file and writes it anew under the same path. The fclose flushes the text, so a
    // load that follows sees all of it. A failed ASSERT ends only this method; the calling test
    // goes on.
    void rewrite(const std::string& text) const {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    ~temp_file() { unlink(path.c_str()); }
};

TEST(AuthFile, ReadsUsersAroundCommentsBlankLinesAndCrLf) {
    const std::string text = users_text();
    G_AUTH_USERS users;
    G_AUTH_ERROR error;
    ASSERT_EQ(auth_parse(text.data(), text.size(), users, error), 0) << error.line << ": " << error.reason;
    ASSERT_EQ(users.count, 5u);
    // Names are looked up by pointer and byte count, not by a terminating NUL. The count for
    // "jürgen" is 7, since its ü takes two bytes.
    const G_AUTH_USER* bob = users.find("bob", 3);
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->role, ROLE_RO);
    EXPECT_STREQ(bob->hash, SHA512_BUILDER);  // the CR of its line is not part of the hash
    ASSERT_NE(users.find("carol", 5), nullptr);
    EXPECT_STREQ(users.find("carol", 5)->hash, BCRYPT_X);
    EXPECT_EQ(users.find("j\xC3\xBCrgen", 7)->role, ROLE_RO);
    EXPECT_EQ(users.find("alice", 5)->role, ROLE_RW);
    // Neither a prefix of a listed name nor the same name in another case may match.
    EXPECT_EQ(users.find("alic", 4), nullptr);
    EXPECT_EQ(users.find("Alice", 5), nullptr);
}

struct bad_case {
    const char* name;
    std::string text;
    // Counted from 1, with comments and empty lines included; 0 means that the fault lies with the
    // whole file and not with one line.
    uint32_t line;
    const char* reason;
};

TEST(AuthFile, RefusesTheFirstLineItCannotReadAndNamesIt) {
    const std::string ok = std::string("alice:rw:") + SHA512_BUILDER + "\n";
    const std::string h = SHA512_BUILDER;
    const bad_case cases[] = {
        {"two fields", ok + "bob:ro\n", 2, "a user line is name:role:hash"},
        {"one field", "# c\nbob\n", 2, "a user line is name:role:hash"},
        {"role", ok + "bob:admin:" + h + "\n", 2, "the role is neither rw nor ro"},
        {"role case", "bob:RW:" + h + "\n", 1, "the role is neither rw nor ro"},
        {"empty role", "bob::" + h + "\n", 1, "the role is neither rw nor ro"},
        {"empty name", ":rw:" + h + "\n", 1, "the name is empty"},
        {"indented", ok + " bob:rw:" + h + "\n", 2, "the name holds a blank or a control character"},
        {"blank-only line", ok + "  \n", 2, "a user line is name:role:hash"},
        {"indented comment", ok + "  # note\n", 2, "a user line is name:role:hash"},
        {"tab in name", "b\tb:rw:" + h + "\n", 1, "the name holds a blank or a control character"},
        {"long name", std::string(65, 'n') + ":rw:" + h + "\n", 1, "the name is longer than 64 bytes"},
        {"latin-1 name", "j\xFCrgen:rw:" + h + "\n", 1, "the name is not UTF-8"},
        {"overlong utf-8", "\xC0\xAF:rw:" + h + "\n", 1, "the name is not UTF-8"},
        {"empty hash", ok + "\n\nbob:ro:\n", 4, "the hash is empty"},
        {"trailing blank", "bob:ro:" + h + " \n", 1, "the hash holds a character crypt(3) never writes"},
        {"fourth field", "bob:ro:" + h + ":x\n", 1, "the hash holds a character crypt(3) never writes"},
        {"locked", "bob:ro:!" + h + "\n", 1, "the hash holds a character crypt(3) never writes"},
        {"plain password", "bob:ro:secret\n", 1, "the hash is not a crypt(3) string this system can check"},
        {"cut hash", "bob:ro:" + h.substr(0, h.size() - 3) + "\n", 1,
         "the hash is not a crypt(3) string this system can check"},
        {"unknown method", "bob:ro:$9$abc$def\n", 1, "the hash is not a crypt(3) string this system can check"},
        {"long hash", "bob:ro:$6$" + std::string(260, 'a') + "\n", 1, "the hash is longer than 255 bytes"},
        {"twice", ok + "# again\n" + ok, 3, "the user is listed twice"},
        {"nul", ok + std::string("bob:ro:\0", 8) + h + "\n", 2, "the line holds a NUL byte"},
        {"long comment", "#" + std::string(1024, 'c') + "\n", 1, "the line is longer than 1024 bytes"},
        {"no users", "# nobody yet\n\n", 0, "the file lists no users"},
        {"empty file", "", 0, "the file lists no users"},
    };
    for (const bad_case& c : cases) {
        // Made anew for each case, so a line or reason left by the case before can't pass for this
        // one's.
        G_AUTH_USERS users;
        G_AUTH_ERROR error;
        EXPECT_EQ(auth_parse(c.text.data(), c.text.size(), users, error), -EINVAL) << c.name;
        EXPECT_EQ(error.line, c.line) << c.name;
        EXPECT_STREQ(error.reason, c.reason) << c.name;
    }
}

TEST(AuthFile, TakesAFullCommentOfTheLineBoundAndRefusesMoreThan256Users) {
    // The # and 1023 letters make exactly 1024 bytes, the longest line accepted; the newline does
    // not count towards it.
    std::string text = "#" + std::string(1023, 'c') + "\n";
    // The names u0 to u255 differ, so the limit on users is met and not the refusal of a user
    // listed twice. The hash may repeat.
    for (int i = 0; i < 256; ++i) text += "u" + std::to_string(i) + ":ro:" + BCRYPT_X + "\n";
    G_AUTH_USERS users;
    G_AUTH_ERROR error;
    ASSERT_EQ(auth_parse(text.data(), text.size(), users, error), 0) << error.line << ": " << error.reason;
    EXPECT_EQ(users.count, 256u);
    text += std::string("last:ro:") + BCRYPT_X + "\n";
    EXPECT_EQ(auth_parse(text.data(), text.size(), users, error), -EINVAL);
    EXPECT_EQ(error.line, 258u);
    EXPECT_STREQ(error.reason, "more than 256 users");
}

TEST(AuthFile, ReportsAMissingFileAndTheLineOfABadOne) {
    G_AUTH_USERS users;
    G_AUTH_ERROR error;
    char text[256];
    EXPECT_EQ(auth_read_file("/nonexistent/tarvelin-users", users, error), -ENOENT);
    // A file that can't be opened gives the path and the system's text for the error. A line that
    // can't be read gives the path, the line number and the parser's reason, as tested next.
    auth_error_text(error, "/nonexistent/tarvelin-users", text, sizeof(text));
    EXPECT_STREQ(text, "/nonexistent/tarvelin-users: No such file or directory");

    temp_file file(std::string("alice:rw:") + SHA512_BUILDER + "\nbob:rx:" + SHA512_BUILDER + "\n");
    EXPECT_EQ(auth_read_file(file.path.c_str(), users, error), -EINVAL);
    auth_error_text(error, file.path.c_str(), text, sizeof(text));
    EXPECT_EQ(std::string(text), file.path + " line 2: the role is neither rw nor ro");

    file.rewrite(std::string(G_AUTH_FILE_MAX + 1, '#'));
    EXPECT_EQ(auth_read_file(file.path.c_str(), users, error), -EINVAL);
    EXPECT_EQ(error.line, 0u);
    EXPECT_STREQ(error.reason, "the file is larger than 1 MiB");
}

struct check_case {
    const char* name;
    std::string value;
    G_AUTH_E result;
    G_ROLE_E role;
    const char* shown;
};

TEST(AuthCheck, BasicCredentialsAgainstTheUsers) {
    const std::string text = users_text();
    // Held by a unique_ptr because replace takes the set over; after the std::move this test no
    // longer has it.
    std::unique_ptr<G_AUTH_USERS> users(new G_AUTH_USERS);
    G_AUTH_ERROR error;
    ASSERT_EQ(auth_parse(text.data(), text.size(), *users, error), 0);
    G_AUTH auth;
    EXPECT_FALSE(auth.loaded());
    auth.replace(std::move(users));
    EXPECT_TRUE(auth.loaded());

    // AUTH_NONE stands for no Basic credentials at all, AUTH_MALFORMED for ones that can't be
    // decoded or split, AUTH_FAILED for readable ones that don't match. "unpadded" cuts the 24
    // characters for the 16 bytes of alice's credentials to 22, which drops just the "==". "nul
    // cuts nothing" has 18 bytes: the right credentials, a NUL and an x, which would match if the
    // password were read only up to the NUL. The split literal in "grüße" keeps the e out of the
    // hex escape before it.
    const check_case cases[] = {
        {"yescrypt", basic("alice:wonderland"), AUTH_OK, ROLE_RW, "alice"},
        {"sha512crypt, ro", basic("bob:builder"), AUTH_OK, ROLE_RO, "bob"},
        {"bcrypt", basic("carol:x"), AUTH_OK, ROLE_RW, "carol"},
        {"colons in the password", basic("colon:pa:ss:word"), AUTH_OK, ROLE_RW, "colon"},
        {"utf-8 name and password",
         basic("j\xC3\xBCrgen:gr\xC3\xBC\xC3\x9F"
               "e"),
         AUTH_OK, ROLE_RO, "j??rgen"},
        {"scheme case, blanks", "  bAsIc   " + base64("alice:wonderland") + " ", AUTH_OK, ROLE_RW, "alice"},
        {"wrong password", basic("alice:Wonderland"), AUTH_FAILED, ROLE_NONE, "alice"},
        {"password prefix", basic("alice:wonder"), AUTH_FAILED, ROLE_NONE, "alice"},
        {"empty password", basic("alice:"), AUTH_FAILED, ROLE_NONE, "alice"},
        {"another's password", basic("alice:builder"), AUTH_FAILED, ROLE_NONE, "alice"},
        {"unknown user", basic("mallory:wonderland"), AUTH_FAILED, ROLE_NONE, "mallory"},
        {"name case", basic("Alice:wonderland"), AUTH_FAILED, ROLE_NONE, "Alice"},
        {"empty name", basic(":wonderland"), AUTH_FAILED, ROLE_NONE, ""},
        {"nul cuts nothing", basic(std::string("alice:wonderland\0x", 18)), AUTH_FAILED, ROLE_NONE, "alice"},
        {"control in name",
         basic("al\x1b"
               "ice:wonderland"),
         AUTH_FAILED, ROLE_NONE, "al?ice"},
        {"long password", basic("alice:" + std::string(256, 'p')), AUTH_FAILED, ROLE_NONE, "alice"},
        {"no colon", basic("alice"), AUTH_MALFORMED, ROLE_NONE, ""},
        {"unpadded", "Basic " + base64("alice:wonderland").substr(0, 22), AUTH_MALFORMED, ROLE_NONE, ""},
        // The same bytes as alice's and bob's right credentials, with bits set past them.
        {"spare bits, ==", "Basic YWxpY2U6d29uZGVybGFuZB==", AUTH_MALFORMED, ROLE_NONE, ""},
        {"spare bits, =", "Basic Ym9iOmJ1aWxkZXJ=", AUTH_MALFORMED, ROLE_NONE, ""},
        {"exact bits, =", "Basic Ym9iOmJ1aWxkZXI=", AUTH_OK, ROLE_RO, "bob"},
        {"url alphabet", "Basic YWxp_2U6d29uZGVybGFuZA==", AUTH_MALFORMED, ROLE_NONE, ""},
        {"inner padding", "Basic YQ==YWxpY2U6d29uZGVybGFuZA==", AUTH_MALFORMED, ROLE_NONE, ""},
        {"three pads", "Basic Y===", AUTH_MALFORMED, ROLE_NONE, ""},
        {"blank inside", "Basic YWxp Y2U6d29uZGVybGFuZA==", AUTH_MALFORMED, ROLE_NONE, ""},
        {"no credentials", "Basic ", AUTH_NONE, ROLE_NONE, ""},
        {"too long", basic("alice:" + std::string(600, 'p')), AUTH_MALFORMED, ROLE_NONE, ""},
        {"other scheme", "Bearer " + base64("alice:wonderland"), AUTH_NONE, ROLE_NONE, ""},
        {"scheme glued", "Basic" + base64("alice:wonderland"), AUTH_NONE, ROLE_NONE, ""},
        {"empty value", "", AUTH_NONE, ROLE_NONE, ""},
    };
    for (const check_case& c : cases) {
        // The size goes along with the pointer, and the value is not cut at a NUL.
        const G_AUTH_CHECK r = auth.check_basic(c.value.data(), c.value.size());
        EXPECT_EQ(r.result, c.result) << c.name;
        EXPECT_EQ(r.role, c.role) << c.name;
        EXPECT_STREQ(r.name, c.shown) << c.name;
    }
    // A null pointer with length 0 counts as no credentials, the same as the empty value in the
    // table.
    EXPECT_EQ(auth.check_basic(nullptr, 0).result, AUTH_NONE);
    EXPECT_EQ(auth.role_of("bob", 3), ROLE_RO);
    EXPECT_EQ(auth.role_of("alice", 5), ROLE_RW);
    EXPECT_EQ(auth.role_of("mallory", 7), ROLE_NONE);
}

// A slot thread has a 64 KiB stack: every method is checked on one.
TEST(AuthCheck, OnASlotSizedStack) {
    const std::string text = users_text();
    std::unique_ptr<G_AUTH_USERS> users(new G_AUTH_USERS);
    G_AUTH_ERROR error;
    ASSERT_EQ(auth_parse(text.data(), text.size(), *users, error), 0);
    // Thread start takes a single void pointer, so the checker and the counter travel together.
    // The counter needs no atomic, as it is read only after the join.
    struct job {
        G_AUTH auth;
        int ok = 0;
    } j;
    j.auth.replace(std::move(users));
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // Asserted, because if this failed the thread would run on the larger default stack and the
    // test would prove nothing.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 65536), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void* p) -> void* {
                      job& j = *static_cast<job*>(p);
                      // The fourth name is not listed and adds nothing to ok, hence the 3 expected
                      // below. It is there to run the path for unknown names on the small stack as
                      // well.
                      for (const char* up : {"alice:wonderland", "bob:builder", "carol:x", "nobody:x"}) {
                          const std::string v = basic(up);
                          j.ok += j.auth.check_basic(v.data(), v.size()).result == AUTH_OK;
                      }
                      return nullptr;
                  },
                  &j),
              0);
    // The thread works on j, which lives in this function's frame, so it has to end before the
    // count is read and before the test returns.
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(j.ok, 3);
}

TEST(AuthCheck, NoUsersLetsNobodyIn) {
    G_AUTH auth;
    const std::string v = basic("alice:wonderland");
    // Well-formed credentials with no set loaded count as failed, not as missing.
    EXPECT_EQ(auth.check_basic(v.data(), v.size()).result, AUTH_FAILED);
    EXPECT_EQ(auth.role_of("alice", 5), ROLE_NONE);
}

// A hash of password made now by the command (reading the password on stdin).
std::string hash_now(const std::string& command, const std::string& password) {
    std::string out;
    // The printf '%s' passes the password on without a newline and without reading % or
    // backslashes in it. The password stands in single quotes for the shell, so it must not
    // contain one.
    FILE* p = popen(("printf '%s' '" + password + "' | " + command).c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The status is that of the last command in the pipe, so a tool that is not installed or that
    // fails gives an empty string. The callers' prefix checks then stop the test with a hint.
    if (pclose(p) != 0) return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(AuthCheck, HashesMadeNowByMkpasswdAndOpenssl) {
    const std::string y = hash_now("mkpasswd -m yescrypt -s", "s3cret word");
    const std::string s = hash_now("openssl passwd -6 -stdin", "an0ther:one");
    // rfind with position 0 looks only at the start, so this asks whether the hash begins with the
    // prefix.
    ASSERT_EQ(y.rfind("$y$", 0), 0u) << "mkpasswd (Debian package whois) is needed: " << y;
    ASSERT_EQ(s.rfind("$6$", 0), 0u) << "openssl is needed: " << s;
    // The fresh hashes go through a file and load, so reading, parsing and putting the set in
    // force are covered together.
    temp_file file("dana:rw:" + y + "\nerik:ro:" + s + "\n");
    G_AUTH auth;
    G_AUTH_ERROR error;
    ASSERT_EQ(auth.load(file.path.c_str(), error), 0) << error.line << ": " << error.reason;
    struct {
        std::string user_pass;
        G_AUTH_E result;
        G_ROLE_E role;
    } cases[] = {
        {"dana:s3cret word", AUTH_OK, ROLE_RW},       {"dana:s3cret wor", AUTH_FAILED, ROLE_NONE},
        {"erik:an0ther:one", AUTH_OK, ROLE_RO},       {"erik:an0ther", AUTH_FAILED, ROLE_NONE},
        {"dana:an0ther:one", AUTH_FAILED, ROLE_NONE},
    };
    for (const auto& c : cases) {
        const std::string v = basic(c.user_pass);
        const G_AUTH_CHECK r = auth.check_basic(v.data(), v.size());
        EXPECT_EQ(r.result, c.result) << c.user_pass;
        EXPECT_EQ(r.role, c.role) << c.user_pass;
    }
}

// An unknown name is hashed against the dearest hash of the set, not the
// first one: its check costs what a listed user's dearest check costs, and
// the slowest hashing is known for the answer time. Times are compared with
// each other, so a slow machine slows both.
TEST(AuthCheck, AnUnknownNameCostsTheDearestHash) {
    const std::string slow = hash_now("mkpasswd -m sha-512 -R 400000 -s", "slow one");
    ASSERT_EQ(slow.rfind("$6$rounds=400000$", 0), 0u) << "mkpasswd (Debian package whois) is needed: " << slow;
    // The cheap hash comes first on purpose: a check that took the first hash for unknown names
    // would show up as too quick. It names no rounds and so has the default 5,000 of SHA-512 crypt
    // against 400,000, a factor of 80.
    temp_file file(std::string("cheap:rw:") + SHA512_BUILDER + "\nslow:rw:" + slow + "\n");
    G_AUTH auth;
    G_AUTH_ERROR error;
    ASSERT_EQ(auth.load(file.path.c_str(), error), 0) << error.line << ": " << error.reason;
    // The header value is built before the clock starts, so only the check is timed. The steady
    // clock is not moved by changes to the system time.
    auto took_us = [&](const char* user_pass) {
        const std::string v = basic(user_pass);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(auth.check_basic(v.data(), v.size()).result, AUTH_FAILED) << user_pass;
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    // The least of a few tries each, interleaved: a busy moment lengthens
    // one try, never the least.
    int64_t slow_us = INT64_MAX, cheap_us = INT64_MAX, unknown_us = INT64_MAX;
    for (int i = 0; i < 3; ++i) {
        slow_us = std::min(slow_us, took_us("slow:wrong"));
        cheap_us = std::min(cheap_us, took_us("cheap:wrong"));
        unknown_us = std::min(unknown_us, took_us("nobody:wrong"));
    }
    // The cheap hash costs some hundredth of the dear one.
    EXPECT_GT(slow_us, 10 * cheap_us);
    // The unknown name has to take more than a quarter of the slow time. If slow takes 400 ms,
    // that means over 100 ms, while hashing against the cheap one would take about 5 ms.
    EXPECT_GT(4 * unknown_us, slow_us) << "unknown " << unknown_us << " us, slow " << slow_us << " us";
    // The reported milliseconds, turned into microseconds, have to reach at least half of the slow
    // time: for 400 ms, 200 or more.
    EXPECT_GE(int64_t(auth.slowest_hash_ms()) * 1000 * 2, slow_us);
}

// SIGHUP's reload: a good file replaces the users; a bad one leaves those
// in force, while other threads go on checking.
TEST(AuthCheck, ReloadWhileOthersCheck) {
    temp_file file(std::string("bob:ro:") + SHA512_BUILDER + "\n");
    G_AUTH auth;
    G_AUTH_ERROR error;
    ASSERT_EQ(auth.load(file.path.c_str(), error), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 3; ++t) {
        // The threads use auth, stop and wrong by reference, so they are joined before those go
        // out of scope.
        checkers.emplace_back([&] {
            const std::string v = basic("bob:builder");
            // The fixed count bounds the work of each thread, and stop ends it sooner once the
            // reloads are through.
            for (int i = 0; i < 50 && !stop.load(); ++i) {
                const G_AUTH_CHECK r = auth.check_basic(v.data(), v.size());
                // bob is in every set that is ever in force, as ro or rw.
                if (r.result != AUTH_OK || r.role == ROLE_NONE) wrong.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 10; ++i) {
        // Even rounds write rw and odd ones ro, so the role changes with each good load and
        // role_of shows whether the new set took effect. Writing and loading happen in this one
        // thread, so load does not meet a half-written file.
        file.rewrite(std::string("bob:") + (i % 2 ? "ro:" : "rw:") + SHA512_BUILDER + "\n");
        // EXPECT throughout this loop: an ASSERT would return while the checkers are still
        // joinable, and destroying such a std::thread ends the program.
        EXPECT_EQ(auth.load(file.path.c_str(), error), 0);
        EXPECT_EQ(auth.role_of("bob", 3), i % 2 ? ROLE_RO : ROLE_RW);
        file.rewrite(std::string("bob:rw:") + SHA512_BUILDER + "\nbob:ro:" + SHA512_BUILDER + "\n");
        EXPECT_EQ(auth.load(file.path.c_str(), error), -EINVAL);
        EXPECT_EQ(error.line, 2u);
        EXPECT_EQ(auth.role_of("bob", 3), i % 2 ? ROLE_RO : ROLE_RW);  // the set in force stays
    }
    stop.store(true);
    for (std::thread& t : checkers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Six checks from one address against a slow hash, then one from another
// address: that one goes in the next turn, not behind the six.
TEST(AuthCheck, TurnsGoRoundThePeerAddresses) {
    // "secret" with 200,000 rounds of SHA-512: a quarter of a second or more.
    const std::string slow =
        "$6$rounds=200000$slowsalt$PqyP9wsXS.XxDDlLSS.bpmmPbDNAsalZOpZR3Grx7iPG8YtnHbyQ1eEvbPdOyEj3l."
        "FmVdqRbkhNXxMOAPsQu1";
    std::unique_ptr<G_AUTH_USERS> users(new G_AUTH_USERS);
    G_AUTH_ERROR error;
    const std::string text = "slow:rw:" + slow + "\n";
    ASSERT_EQ(auth_parse(text.data(), text.size(), *users, error), 0) << error.reason;
    G_AUTH auth;
    auth.replace(std::move(users));
    // The two peers are told apart by the last byte of the address.
    G_AUTH_PEER a, b;
    a.addr[15] = 1;
    b.addr[15] = 2;
    std::atomic<int> done{0};
    std::atomic<int> b_place{-1};
    const std::string wrong = basic("slow:wrong");
    const std::string right = basic("slow:secret");
    std::vector<std::thread> flood;
    for (int i = 0; i < 6; ++i)
        flood.emplace_back([&] {
            EXPECT_EQ(auth.check_basic(wrong.data(), wrong.size(), a).result, AUTH_FAILED);
            done.fetch_add(1);
        });
    // Gives the six time to arrive, so that one is hashing and the others wait when b comes. It
    // has to stay shorter than one slow hash.
    usleep(100 * 1000);
    std::thread other([&] {
        EXPECT_EQ(auth.check_basic(right.data(), right.size(), b).result, AUTH_OK);
        // fetch_add returns the count before it adds, which is the number of a's checks that ended
        // before b's. In plain order of arrival that would be about 6.
        b_place.store(done.fetch_add(1));
    });
    other.join();
    for (std::thread& t : flood) t.join();
    // Before it: the check of a that hashed when it came, perhaps the next.
    EXPECT_LE(b_place.load(), 2);
}

// A check that waits for its turn ends when its cancel flag is set, and
// leaves the turns as they were: the next checks of its peer go on.
TEST(AuthCheck, ACancelledWaitLeavesTheTurnsWorking) {
    const std::string slow =
        "$6$rounds=200000$slowsalt$PqyP9wsXS.XxDDlLSS.bpmmPbDNAsalZOpZR3Grx7iPG8YtnHbyQ1eEvbPdOyEj3l."
        "FmVdqRbkhNXxMOAPsQu1";
    std::unique_ptr<G_AUTH_USERS> users(new G_AUTH_USERS);
    G_AUTH_ERROR error;
    const std::string text = "slow:rw:" + slow + "\n";
    ASSERT_EQ(auth_parse(text.data(), text.size(), *users, error), 0) << error.reason;
    G_AUTH auth;
    auth.replace(std::move(users));
    const G_AUTH_PEER peer;
    const std::string right = basic("slow:secret");
    // Set before the threads start, so a check that has to wait finds it set from the beginning.
    std::atomic<bool> cancel{true};
    std::vector<std::thread> waiting;
    for (int i = 0; i < 4; ++i)
        waiting.emplace_back([&] { auth.check_basic(right.data(), right.size(), peer, &cancel); });
    for (std::thread& t : waiting) t.join();
    // Two in a row from the same peer: a turn still held by a cancelled check would keep these
    // from finishing.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(auth.check_basic(right.data(), right.size(), peer).result, AUTH_OK);
}

struct find_case {
    const char* name;
    std::string request;
    // What the search returns: 1 for one header, 0 for none, -EINVAL for more than one, where
    // neither is chosen. The value is expected only with 1.
    int found;
    const char* value;
};

TEST(AuthHeader, FindsTheOneAuthorizationHeader) {
    const std::string line = "GET / HTTP/1.1\r\nHost: x\r\n";
    const find_case cases[] = {
        {"one", line + "Authorization: Basic YQ==\r\n\r\n", 1, "Basic YQ=="},
        {"name case, blanks", line + "authorization:\t Basic YQ== \t\r\n\r\n", 1, "Basic YQ=="},
        {"bare LF", "GET / HTTP/1.1\nAuthorization: Basic YQ==\n\n", 1, "Basic YQ=="},
        {"empty value", line + "Authorization:\r\n\r\n", 1, ""},
        {"none", line + "\r\n", 0, ""},
        {"another header", line + "Proxy-Authorization: Basic YQ==\r\n\r\n", 0, ""},
        {"after the blank line", line + "\r\nAuthorization: Basic YQ==\r\n", 0, ""},
        {"request line", "Authorization: Basic YQ==\r\n\r\n", 0, ""},
        {"two", line + "Authorization: Basic YQ==\r\nAuthorization: Basic Yg==\r\n\r\n", -EINVAL, ""},
    };
    for (const find_case& c : cases) {
        // Reset for each case, so that a search which finds nothing can be compared as an empty
        // string.
        const char* value = nullptr;
        uint64_t n = 0;
        EXPECT_EQ(auth_find_authorization(c.request.data(), c.request.size(), value, n), c.found) << c.name;
        // A std::string must not be built from a null pointer, hence the "" in its place; n is
        // then 0.
        EXPECT_EQ(std::string(value != nullptr ? value : "", n), c.value) << c.name;
    }
}

TEST(AuthHeader, The401AnswerAsksForBasicCredentials) {
    char out[1024];
    const uint32_t n = auth_reply_401(out, sizeof(out), false);
    const std::string reply(out, n);
    const size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // Keeps the CRLF of the last header, so that each header can be searched with a CRLF on both
    // sides, wherever it stands. The body starts 4 bytes after the same position, past the blank
    // line.
    const std::string head = reply.substr(0, end + 2);
    const std::string body = reply.substr(end + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
    EXPECT_NE(head.find("\r\nWWW-Authenticate: Basic realm=\"Tarvelin\", charset=\"UTF-8\"\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_FALSE(body.empty());

    const uint32_t head_only = auth_reply_401(out, sizeof(out), true);
    EXPECT_EQ(std::string(out, head_only), head + "\r\n");  // same Content-Length, no body
    // A buffer too small for the answer gives length 0, not a cut answer.
    EXPECT_EQ(auth_reply_401(out, 100, false), 0u);
}

}  // namespace
