// The device layer's global object, built before main and destroyed after it.
#include "device/headset_device.h"

HeadsetDevice headset_device;
