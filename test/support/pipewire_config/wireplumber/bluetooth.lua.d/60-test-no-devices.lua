-- No Bluetooth monitor (it needs the system bus).
bluez_monitor.enabled = false
