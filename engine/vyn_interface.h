// Interfaces of the system: whether a tun interface of a name exists, the first free name of
// a base, and binding the instance's UDP sockets to a named interface.
#pragma once

struct vyn_core;

// 0 when an interface of that name (at most 15 characters) exists and is point-to-point, as
// tun interfaces are; -1 otherwise.
int vyn_check_interface_exist(const char *name);
// Writes the first of base0 .. base<count - 1> that vyn_check_interface_exist does not find
// and taken (when given) does not claim into dst (at least 16 bytes): 0, or -1 with nothing
// written when all are taken.
int vyn_first_free_interface_name(char *dst, const char *base, int count,
                                  bool (*taken)(const char *name));
// The first free of base0 .. base99 into dst: 0, or -1 with nothing written when all are taken.
int vyn_find_interface_name(char *dst, const char *base);
// Binds every open UDP socket of the core to node-conf "socket-if-name" (SO_BINDTODEVICE)
// when one is named. 0, or -1 when a socket cannot be bound to it.
int bind_socket_if(vyn_core *core);
