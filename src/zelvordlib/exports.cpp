// The shared library's own translation unit: everything it exports is defined in the
// daemon's sources and kept visible by libzelvord.map.
