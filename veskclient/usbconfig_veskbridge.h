#ifndef VESK_USBCONFIG_VESKBRIDGE_H
#define VESK_USBCONFIG_VESKBRIDGE_H

// The USB identity of the VeskBridge HID firmware. Its vendor and product
// IDs are shared by many HID devices, which are told apart by the two
// strings alone; the firmware must report these exact strings.

#define USB_CFG_VENDOR_ID 0xc0, 0x16 /* 0x16c0, low byte first */
#define USB_CFG_DEVICE_ID 0xdf, 0x05 /* 0x05df, low byte first */

/// The maker's web domain, 12 characters.
#define USB_CFG_VENDOR_NAME 'v', 'e', 's', 'k', '.', 'n', 'e', 't', 'w', 'o', 'r', 'k'
#define USB_CFG_VENDOR_NAME_LEN 12

#define USB_CFG_DEVICE_NAME 'V', 'e', 's', 'k', 'B', 'r', 'i', 'd', 'g', 'e'
#define USB_CFG_DEVICE_NAME_LEN 10

#endif
