// The man page's OPTIONS section against the option table that the
// argument scan uses, so that neither can change without the other.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/options.h"

namespace {

// One ".TP" entry of the OPTIONS section: the options its tag names and
// whether the tag shows a value after them.
struct ManEntry {
    std::string tag;              // the tag line as written, for messages
    std::set<char> shorts;        // letters of "-x" forms
    std::set<std::string> longs;  // names of "--name" forms
    bool b_value = false;         // an italic argument follows
};

// Splits a macro line into its arguments; double quotes group blanks.
std::vector<std::string> roff_args(const std::string& line) {
    std::vector<std::string> args;
    std::string cur;
    bool quoted = false, any = false;
    for (char ch : line) {
        if (ch == '"') {
            quoted = !quoted;
            any = true;
        } else if ((ch == ' ' || ch == '\t') && !quoted) {
            if (any) args.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += ch;
            any = true;
        }
    }
    if (any) args.push_back(cur);
    return args;
}

// Roff escapes that can stand in an option name: "\-" and font changes.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '-') {
            out += '-';
            ++i;
        } else if (s[i] == '\\' && i + 2 < s.size() && s[i + 1] == 'f') {
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Adds the options of one bold argument ("-l", "--listen", ...) to the entry.
bool add_options(ManEntry& e, const std::string& arg, std::vector<std::string>& problems) {
    std::string text = unescape(arg);
    std::stringstream words(text);
    std::string w;
    bool found = false;
    while (words >> w) {
        while (!w.empty() && w.back() == ',') w.pop_back();
        if (w.empty()) continue;
        if (w.size() > 2 && w[0] == '-' && w[1] == '-') {
            e.longs.insert(w.substr(2));
        } else if (w.size() == 2 && w[0] == '-') {
            e.shorts.insert(w[1]);
        } else {
            problems.push_back("tag \"" + e.tag + "\": \"" + w + "\" is no option");
            continue;
        }
        found = true;
    }
    return found;
}

// The ".TP" entries between ".SH OPTIONS" and the next ".SH".
std::vector<ManEntry> parse_options(const std::string& page, std::vector<std::string>& problems) {
    std::vector<ManEntry> entries;
    std::stringstream in(page);
    std::string line;
    bool in_options = false, tag_next = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SH", 0) == 0) {
            in_options = line == ".SH OPTIONS";
            continue;
        }
        if (!in_options) continue;
        if (line == ".TP") {
            tag_next = true;
            continue;
        }
        if (!tag_next) continue;
        tag_next = false;
        ManEntry e;
        e.tag = line;
        std::vector<std::string> args = roff_args(line);
        const std::string macro = args.empty() ? "" : args[0];
        // .B: all bold; .BR: bold, roman, bold...; .BI: bold, italic, bold...
        bool alternating = macro == ".BR" || macro == ".BI";
        if (macro != ".B" && !alternating) {
            problems.push_back("tag \"" + line + "\" is not written with .B, .BR or .BI");
            continue;
        }
        bool any = false;
        for (size_t i = 1; i < args.size(); ++i) {
            bool bold = !alternating || (i % 2 == 1);
            if (bold) {
                any |= add_options(e, args[i], problems);
            } else if (macro == ".BI") {
                e.b_value = true;
            } else if (unescape(args[i]).find_first_not_of(", ") != std::string::npos) {
                problems.push_back("tag \"" + line + "\": \"" + args[i] + "\" between options");
            }
        }
        if (!any) problems.push_back("tag \"" + line + "\" names no option");
        entries.push_back(e);
    }
    if (entries.empty()) problems.push_back("no option entries in the OPTIONS section");
    return entries;
}

std::string show(const G_OPTION& o) {
    std::string s;
    if (o.c_short) s += std::string("-") + o.c_short;
    if (o.c_short && o.p_long) s += "/";
    if (o.p_long) s += std::string("--") + o.p_long;
    return s;
}

// Every difference between the page and the table, one text each.
std::vector<std::string> compare(const std::string& page) {
    std::vector<std::string> problems;
    std::vector<ManEntry> entries = parse_options(page, problems);

    for (unsigned k = 0; k < G_OPTIONS_COUNT; ++k) {
        const G_OPTION& o = G_OPTIONS[k];
        if (o.c_short == 0 && o.p_long == nullptr) continue;  // usage text only
        const bool b_value = o.p_value != nullptr;
        const ManEntry* by_short = nullptr;
        const ManEntry* by_long = nullptr;
        for (const ManEntry& e : entries) {
            if (o.c_short && e.shorts.count(o.c_short)) {
                if (by_short) problems.push_back(show(o) + " is listed twice");
                by_short = &e;
            }
            if (o.p_long && e.longs.count(o.p_long)) {
                if (by_long) problems.push_back(show(o) + " is listed twice");
                by_long = &e;
            }
        }
        if ((o.c_short && !by_short) || (o.p_long && !by_long)) {
            problems.push_back(show(o) + " is missing from the man page");
            continue;
        }
        if (by_short && by_long && by_short != by_long)
            problems.push_back(show(o) + ": its two forms stand in different entries");
        const ManEntry* e = by_short ? by_short : by_long;
        if (e->b_value != b_value)
            problems.push_back(show(o) + (b_value ? " takes a value, the man page shows none"
                                                  : " takes no value, the man page shows one"));
    }

    for (const ManEntry& e : entries) {
        for (char c : e.shorts) {
            bool known = false;
            for (unsigned k = 0; k < G_OPTIONS_COUNT; ++k) known |= G_OPTIONS[k].c_short == c;
            if (!known) problems.push_back(std::string("-") + c + " is no option of the program");
        }
        for (const std::string& name : e.longs) {
            bool known = false;
            for (unsigned k = 0; k < G_OPTIONS_COUNT; ++k)
                known |= G_OPTIONS[k].p_long != nullptr && name == G_OPTIONS[k].p_long;
            if (!known) problems.push_back("--" + name + " is no option of the program");
        }
    }
    return problems;
}

std::string read_page() {
    std::ifstream f(TARVELIN_MAN_PAGE);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& p : v) s += "  " + p + "\n";
    return s;
}

std::string replace_once(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST(ManPage, OptionsMatchTheProgramsOptionTable) {
    std::string page = read_page();
    ASSERT_FALSE(page.empty()) << "cannot read " << TARVELIN_MAN_PAGE;
    std::vector<std::string> problems = compare(page);
    EXPECT_TRUE(problems.empty()) << "man page and option table differ:\n" << join(problems);
}

// The page's title line names the version that the build makes.
TEST(ManPage, TitleNamesTheBuiltVersion) {
    std::string page = read_page();
    std::stringstream in(page);
    std::string line;
    while (std::getline(in, line) && line.rfind(".TH ", 0) != 0) {}
    ASSERT_EQ(line.rfind(".TH ", 0), 0u) << "the man page has no .TH line";
    EXPECT_NE(line.find(std::string("\"tarvelin ") + TARVELIN_VERSION + "\""), std::string::npos)
        << "the title line \"" << line << "\" does not name version " << TARVELIN_VERSION;
}

// The comparison must notice each kind of drift, or the test above
// proves nothing.
TEST(ManPage, OptionDriftIsNoticed) {
    const std::string page = read_page();
    ASSERT_FALSE(page.empty());
    struct Case {
        const char* what;
        std::string from, to;  // one edit of the page
        const char* expect;    // a text that one problem must contain
    } cases[] = {
        {"an option dropped", ".BR \\-l \", \" \\-\\-listen\n", ".BR \\-\\-listen\n", "-l/--listen"},
        {"an option that is none", ".BR \\-v \", \" \\-\\-verbose\n", ".BR \\-v \", \" \\-H \", \" \\-\\-verbose\n",
         "-H is no option"},
        {"a long name that is none", ".BR \\-\\-5bits", ".BR \\-\\-5bit", "--5bit is no option"},
        {"a value lost", ".BI \\-s \" address\"\n", ".B \\-s\n", "-s takes a value"},
        {"a value invented", ".BR \\-t \", \" \\-\\-tls\n", ".BI \\-t \" mode\" \" \\-\\-tls\"\n", "takes no value"},
    };
    for (const Case& c : cases) {
        std::string edited = replace_once(page, c.from, c.to);
        ASSERT_NE(edited, page) << c.what << ": the page no longer has the text this case edits";
        std::vector<std::string> problems = compare(edited);
        bool seen = false;
        for (const std::string& p : problems) seen |= p.find(c.expect) != std::string::npos;
        EXPECT_TRUE(seen) << c.what << ": expected a problem with \"" << c.expect << "\", got:\n" << join(problems);
    }
}

}  // namespace
