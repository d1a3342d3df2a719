/*
 * Finds the USB attributes of a serial device by walking sysfs. tty_kernel_name resolves a device
 * path to the name the kernel uses, and usb_info_read takes such a name, follows its device link
 * and climbs the directory tree, collecting first the interface's attributes and then those of the
 * device above it.
 */
#include "announce/usb_info.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// One attribute file, its trailing newline dropped; empty when absent.
void read_attr(const char* dir, const char* attr, char* out, unsigned size) {
    out[0] = 0;
    char path[PATH_MAX];
    if (snprintf(path, sizeof(path), "%s/%s", dir, attr) >= int(sizeof(path))) return;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return;
    // One byte is held back for the terminator. "10c4" with its newline reads as 5 bytes and ends
    // as 4.
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n < 0) n = 0;
    while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r')) --n;
    out[n] = 0;
}

bool has_attr(const char* dir, const char* attr) {
    char path[PATH_MAX];
    if (snprintf(path, sizeof(path), "%s/%s", dir, attr) >= int(sizeof(path))) return false;
    return access(path, F_OK) == 0;
}

// Cuts the last component off `dir`; false at the top.
bool up(char* dir) {
    char* slash = strrchr(dir, '/');
    if (slash == nullptr || slash == dir) return false;
    *slash = 0;
    return true;
}

}  // namespace

int tty_kernel_name(const char* device, char* out, unsigned size) {
    char real[PATH_MAX];
    if (realpath(device, real) == nullptr) return -errno;
    const char* base = strrchr(real, '/');
    base = base != nullptr ? base + 1 : real;
    if (snprintf(out, size, "%s", base) >= int(size)) return -ENAMETOOLONG;
    return 0;
}

int usb_info_read(const char* sys_root, const char* name, G_USB_INFO& out) {
    out = G_USB_INFO{};
    // Only a single path component is taken, since it goes into the path below.
    if (strchr(name, '/') != nullptr || name[0] == 0 || name[0] == '.') return -ENODEV;
    char link[PATH_MAX], dir[PATH_MAX];
    if (snprintf(link, sizeof(link), "%s/class/tty/%s/device", sys_root, name) >= int(sizeof(link))) {
        return -ENAMETOOLONG;
    }
    if (realpath(link, dir) == nullptr) return errno == ENOENT ? -ENODEV : -errno;
    char root[PATH_MAX];
    // Both paths are resolved, so the prefix test below also holds when sys_root itself is a link.
    if (realpath(sys_root, root) == nullptr) return -errno;
    const size_t root_n = strlen(root);
    // A usb-serial tty hangs below its interface, a cdc-acm one is the
    // interface; the device holding idVendor is above either.
    bool found_interface = false;
    do {
        if (strncmp(dir, root, root_n) != 0 || strlen(dir) <= root_n) break;
        if (!found_interface && has_attr(dir, "bInterfaceNumber")) {
            read_attr(dir, "bInterfaceNumber", out.interface_number, sizeof(out.interface_number));
            read_attr(dir, "interface", out.interface, sizeof(out.interface));
            found_interface = true;
            // In a do-while, continue still runs up(dir), so the search goes on in the parent. For
            // .../1-2/1-2:1.0/ttyUSB0 the first directory has neither file, 1-2:1.0 gives the
            // interface and 1-2 the device.
            continue;
        }
        if (found_interface && has_attr(dir, "idVendor")) {
            read_attr(dir, "idVendor", out.id_vendor, sizeof(out.id_vendor));
            read_attr(dir, "idProduct", out.id_product, sizeof(out.id_product));
            read_attr(dir, "serial", out.serial, sizeof(out.serial));
            read_attr(dir, "manufacturer", out.manufacturer, sizeof(out.manufacturer));
            read_attr(dir, "product", out.product, sizeof(out.product));
            return 0;
        }
    } while (up(dir));
    // The interface's fields may be filled already; a failed search hands back none of them.
    out = G_USB_INFO{};
    return -ENODEV;
}
