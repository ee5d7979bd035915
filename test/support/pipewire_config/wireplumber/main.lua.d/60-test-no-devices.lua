-- Read after WirePlumber's own *-config.lua files and before 90-enable-all.lua,
-- which loads the monitors: no device monitor and no portal, so WirePlumber
-- needs neither hardware nor D-Bus and only links streams to the test sink.
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
