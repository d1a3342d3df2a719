// The --announce values read into types and TXT records, the names tried
// after a conflict, and the USB attributes found in a sysfs tree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "announce/announce_args.h"
#include "announce/usb_info.h"

namespace {

// Turns the parsed records into a map, so that rows compare by key and value and the order of the
// records in the request plays no part.
std::map<std::string, std::string> records(const G_ANNOUNCE_REQ& r) {
    std::map<std::string, std::string> m;
    for (unsigned i = 0; i < r.n_txt; ++i) {
        const std::string t = r.txt[i].text;
        // key_len counts the characters before the "=", so the value starts one past it: "path=/"
        // has key_len 4 and splits into "path" and "/". For "empty=" the value starts at the
        // string's end, which substr accepts and answers with an empty string.
        m[t.substr(0, r.txt[i].key_len)] = t.substr(r.txt[i].key_len + 1);
    }
    return m;
}

TEST(AnnounceArgs, PresetsGiveTheirTypeAndRecords) {
    struct row {
        const char* text;
        const char* type;
        std::map<std::string, std::string> txt;
    } const rows[] = {
        {"zigbee:radio=ezsp", "_zigbee-coordinator._tcp", {{"radio_type", "ezsp"}}},
        {"zigbee:radio=deconz,serial=00124B0012345678,baud_rate=57600",
         "_zigbee-coordinator._tcp",
         {{"radio_type", "deconz"}, {"serial_number", "00124B0012345678"}, {"baud_rate", "57600"}}},
        {"zwave", "_zwave._tcp", {}},
        {"iostream",
         "_iostream._tcp",
         {{"provider", "tarvelin"}, {"gensiostack", "telnet(rfc2217),tcp"}, {"devicetype", "serialusb"}}},
        // A given record replaces the preset's.
        {"iostream:gensiostack=telnet\\,tcp,extra=1",
         "_iostream._tcp",
         {{"provider", "tarvelin"}, {"gensiostack", "telnet,tcp"}, {"devicetype", "serialusb"}, {"extra", "1"}}},
        {"http", "_http._tcp", {{"path", "/"}}},
        {"http:path=/console", "_http._tcp", {{"path", "/console"}}},
        {"_octoprint._tcp:path=/,empty=", "_octoprint._tcp", {{"path", "/"}, {"empty", ""}}},
        {"_modbus-x._udp", "_modbus-x._udp", {}},
        // The same key twice: the last one counts.
        {"zwave:a=1,a=2,b=x\\\\y", "_zwave._tcp", {{"a", "2"}, {"b", "x\\y"}}},
    };
    for (const row& r : rows) {
        G_ANNOUNCE_REQ q;
        ASSERT_EQ(announce_parse(r.text, q), nullptr) << r.text << ": " << q.why;
        EXPECT_STREQ(q.type, r.type) << r.text;
        EXPECT_EQ(records(q), r.txt) << r.text;
    }
}

TEST(AnnounceArgs, RefusalsNameWhatIsWrong) {
    // "key=" adds 4 bytes to these 252. A TXT string's length is stored in one byte, so 255 is the
    // most it can say and this record is one byte too long.
    const std::string long_value(252, 'v');  // key=value: 256 bytes
    struct row {
        std::string text;
        std::string why;
    } const rows[] = {
        {"zigbe", "not zigbee, zwave, iostream, http or _name._tcp: \"zigbe\""},
        {"_._tcp", "\"_._tcp\""},
        {"_x--y._tcp", "\"_x--y._tcp\""},
        {"_seventeen-letter._tcp", "\"_seventeen-letter._tcp\""},
        {"_name._sctp", "\"_name._sctp\""},
        {"", "not zigbee"},
        {"zwave:", "not key=value: \"\""},
        {"zwave:novalue", "not key=value: \"novalue\""},
        {"zwave:a=1,,b=2", "not key=value: \"\""},
        {"zwave:=v", "not key=value: \"=v\""},
        {"zwave:sp ace=v", "not key=value: \"sp ace=v\""},
        {"zwave:k\xff=v", "not key=value: \"k\\xFF=v\""},
        {"zwave:key=" + long_value, "TXT record over 255 bytes: \"key\""},
        {"zwave:k=" + std::string(253, 'v'), ""},  // 255 exactly: taken
        {"zigbee", "zigbee needs radio=ezsp|znp|deconz|zigate|xbee"},
        {"zigbee:radio=cc2531", "\"cc2531\""},
        {"zigbee:radio_type=EZSP", "\"EZSP\""},
    };
    for (const row& r : rows) {
        G_ANNOUNCE_REQ q;
        const char* why = announce_parse(r.text.c_str(), q);
        // An empty reason marks a row that must be accepted; as a search text it would match any
        // message.
        if (r.why.empty()) {
            EXPECT_EQ(why, nullptr) << r.text << ": " << q.why;
            continue;
        }
        ASSERT_NE(why, nullptr) << r.text;
        EXPECT_NE(std::string(why).find(r.why), std::string::npos) << r.text << " -> " << why;
    }
}

TEST(AnnounceArgs, SeventeenRecordsAreRefused) {
    std::string text = "_many._tcp:";
    // Builds k0=v to k16=v. The keys differ, so the refusal cannot depend on how repeated keys are
    // counted.
    for (int i = 0; i < 17; ++i) text += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
    G_ANNOUNCE_REQ q;
    ASSERT_NE(announce_parse(text.c_str(), q), nullptr);
    EXPECT_NE(std::string(q.why).find("more than 16"), std::string::npos) << q.why;
}

// The suffix " (2)" takes 4 bytes, so a 63-byte label keeps 59 of its own. After 57 letters a
// 2-byte character ends at byte 59 and stays; after 58 it would end at byte 60, so it is dropped
// whole. A number is counted up only in parentheses after a space: "x(2)" gets a new suffix.
TEST(AnnounceArgs, TheNextNameAfterAConflict) {
    struct row {
        std::string name, next;
    } const rows[] = {
        {"ttyUSB0 on shed-pi", "ttyUSB0 on shed-pi (2)"},
        {"ttyUSB0 on shed-pi (2)", "ttyUSB0 on shed-pi (3)"},
        {"x (9)", "x (10)"},
        {"x(2)", "x(2) (2)"},
        {"x ()", "x () (2)"},
        // Within one DNS label, never half a UTF-8 character.
        {std::string(63, 'a'), std::string(59, 'a') + " (2)"},
        {std::string(57, 'a') + "\xc3\xa9\xc3\xa9", std::string(57, 'a') + "\xc3\xa9"
                                                                           " (2)"},
        {std::string(58, 'a') + "\xc3\xa9\xc3\xa9", std::string(58, 'a') + " (2)"},
    };
    for (const row& r : rows) {
        char out[G_SERVICE_NAME_MAX + 1];
        announce_next_name(r.name.c_str(), out, sizeof(out));
        EXPECT_EQ(out, r.next) << r.name;
        EXPECT_LE(strlen(out), G_SERVICE_NAME_MAX);
    }
}

// A sysfs tree as the kernel lays out a usb-serial tty (below its
// interface) and a cdc-acm one (the interface itself).
class FakeSysfs : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override {
        char tmpl[] = "/tmp/tarvelin-sysfs-XXXXXX";
        // mkdtemp writes the final name into the array, which is why it is no string constant.
        // root is set only after success, because TearDown runs even when SetUp fails.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        const std::string dev = root + "/devices/pci0000:00/usb1/1-1";
        mk(dev + "/1-1:1.0/ttyUSB0/tty/ttyUSB0");
        // The values end in a newline, as in sysfs, while the tests expect them without it.
        put(dev + "/idVendor", "10c4\n");
        put(dev + "/idProduct", "ea60\n");
        put(dev + "/serial", "8a2e1c0ab1d9eb11b3b2e2d5\n");
        put(dev + "/manufacturer", "ITead\n");
        put(dev + "/product", "Sonoff Zigbee 3.0 USB Dongle Plus\n");
        put(dev + "/1-1:1.0/bInterfaceNumber", "00\n");
        put(dev + "/1-1:1.0/interface", "CP2102N USB to UART Bridge Controller\n");
        // This interface gets no "interface" file, so the cdc-acm test can check that a missing
        // attribute reads as an empty string.
        mk(dev + "/1-1:1.2/tty/ttyACM0");
        put(dev + "/1-1:1.2/bInterfaceNumber", "02\n");
        mk(root + "/devices/platform/serial8250/tty/ttyS0");
        mk(root + "/class/tty");
        // A relative target is resolved from the directory holding the link: three steps up from
        // class/tty/ttyUSB0 is root, so the links stay inside the temporary tree.
        link("../../../devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0", root + "/class/tty/ttyUSB0/device");
        link("../../../devices/pci0000:00/usb1/1-1/1-1:1.2", root + "/class/tty/ttyACM0/device");
        link("../../../devices/platform/serial8250", root + "/class/tty/ttyS0/device");
    }
    void TearDown() override {
        if (!root.empty()) {
            const int r = system(("rm -rf '" + root + "'").c_str());
            (void)r;
        }
    }
    static void mk(const std::string& p) {
        const int r = system(("mkdir -p '" + p + "'").c_str());
        // A failed assertion returns from this helper only, so SetUp goes on, but the recorded
        // fatal failure keeps the test body from running.
        ASSERT_EQ(r, 0);
    }
    // Creates the file but not its directory, so mk has to come first. The temporary stream is
    // flushed and closed at the end of the statement.
    static void put(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
    static void link(const std::string& to, const std::string& at) {
        mk(at.substr(0, at.rfind('/')));
        ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0) << at;
    }
};

TEST_F(FakeSysfs, UsbSerialTtyGivesTheDeviceAndItsInterface) {
    G_USB_INFO u;
    ASSERT_EQ(usb_info_read(root.c_str(), "ttyUSB0", u), 0);
    EXPECT_STREQ(u.id_vendor, "10c4");
    EXPECT_STREQ(u.id_product, "ea60");
    EXPECT_STREQ(u.interface_number, "00");
    EXPECT_STREQ(u.serial, "8a2e1c0ab1d9eb11b3b2e2d5");
    EXPECT_STREQ(u.manufacturer, "ITead");
    EXPECT_STREQ(u.product, "Sonoff Zigbee 3.0 USB Dongle Plus");
    EXPECT_STREQ(u.interface, "CP2102N USB to UART Bridge Controller");
}

TEST_F(FakeSysfs, CdcAcmTtyIsItsInterface) {
    G_USB_INFO u;
    ASSERT_EQ(usb_info_read(root.c_str(), "ttyACM0", u), 0);
    EXPECT_STREQ(u.interface_number, "02");
    EXPECT_STREQ(u.id_vendor, "10c4");
    EXPECT_STREQ(u.interface, "");
}

TEST_F(FakeSysfs, OtherTtysAreNoUsbDevice) {
    G_USB_INFO u;
    // ttyS0 has a device link, but no directory above its target holds USB ids. The next two names
    // fail differently, one having no entry and one leading out of class/tty, yet all three give
    // the same error.
    EXPECT_EQ(usb_info_read(root.c_str(), "ttyS0", u), -ENODEV);
    EXPECT_EQ(usb_info_read(root.c_str(), "3", u), -ENODEV);  // a pty
    EXPECT_EQ(usb_info_read(root.c_str(), "../../devices", u), -ENODEV);
    EXPECT_STREQ(u.serial, "");
}

TEST(TtyKernelName, FollowsLinksToTheDevice) {
    char tmpl[] = "/tmp/tarvelin-by-id-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string target = dir + "/ttyUSB7";
    // An ordinary file is enough, since the name comes from following the link and not from
    // opening a terminal.
    std::ofstream(target) << "";
    const std::string by_id = dir + "/usb-ITead_Sonoff_Zigbee_3.0-if00-port0";
    ASSERT_EQ(symlink("ttyUSB7", by_id.c_str()), 0);
    char name[64];
    ASSERT_EQ(tty_kernel_name(by_id.c_str(), name, sizeof(name)), 0);
    EXPECT_STREQ(name, "ttyUSB7");
    EXPECT_LT(tty_kernel_name((dir + "/gone").c_str(), name, sizeof(name)), 0);
    // rmdir removes only an empty directory, so the link and its target go first.
    unlink(by_id.c_str());
    unlink(target.c_str());
    rmdir(dir.c_str());
}

}  // namespace
