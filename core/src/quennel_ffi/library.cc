// libquennel.so is the core archive linked whole; the eight exports carry
// default visibility and everything else stays hidden (see quennel.map).
