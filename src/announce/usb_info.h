// What sysfs tells of the USB device behind a tty: the attributes that the
// iostream and zigbee announcements carry. Reads files only, prints nothing.
#pragma once

struct G_USB_INFO {
    char id_vendor[16] = {};  // hex, as sysfs gives it ("10c4")
    char id_product[16] = {};
    char interface_number[16] = {};  // bInterfaceNumber ("00")
    char serial[128] = {};
    char manufacturer[128] = {};
    char product[128] = {};
    char interface[128] = {};  // the interface's own name, often empty
};

// The kernel's name of the tty that `device` is (links such as
// /dev/serial/by-id/... followed): "ttyUSB0". 0 or -errno.
int tty_kernel_name(const char* device, char* out, unsigned size);

// Fills `out` for the tty `name` under the sysfs tree at `sys_root`
// ("/sys"): 0, -ENODEV when it is no USB device, or -errno.
int usb_info_read(const char* sys_root, const char* name, G_USB_INFO& out);
