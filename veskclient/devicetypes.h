#ifndef VESK_DEVICETYPES_H
#define VESK_DEVICETYPES_H

namespace veskclient {

/// The local link that a bridge speaks to; chosen with -d.
enum DeviceTypes { Arduino = 0, USBHID = 1, DirectUSB = 2 };

}  // namespace veskclient

#endif
