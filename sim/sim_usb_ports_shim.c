/*
 * Makes kro-sim's pseudo-terminal boxes look like the box's USB serial ports
 * to the shared library, for tests of the library as a whole (the Python
 * package's tests). Loaded into the process before the library with global
 * symbol scope (ctypes.CDLL(path, RTLD_GLOBAL), or LD_PRELOAD), it answers
 * the serial-port library's listing calls: every path in the environment
 * variable KRO_SIM_PORTS (separated by ',') is a USB port with the box's
 * vendor and product ids 303A:4001. Read at every listing, so a test can
 * change it while it runs. Only the listing is replaced; nothing else of
 * the serial-port library is used by the library.
 */
#include <libserialport.h>
#include <stdlib.h>
#include <string.h>

struct sp_port {
    char* name;
};

#define SHIM_API __attribute__((visibility("default")))

SHIM_API enum sp_return sp_list_ports(struct sp_port*** list_ptr) {
    if (list_ptr == NULL) return SP_ERR_ARG;
    const char* env = getenv("KRO_SIM_PORTS");
    char* text = strdup(env != NULL ? env : "");
    if (text == NULL) return SP_ERR_MEM;
    size_t n = 0;
    for (const char* c = text; *c; ++c) n += *c == ',';
    struct sp_port** list = calloc(n + 2, sizeof *list);
    if (list == NULL) {
        free(text);
        return SP_ERR_MEM;
    }
    size_t k = 0;
    char* save = NULL;
    for (char* tok = strtok_r(text, ",", &save); tok != NULL; tok = strtok_r(NULL, ",", &save)) {
        struct sp_port* p = calloc(1, sizeof *p);
        if (p == NULL || (p->name = strdup(tok)) == NULL) {
            free(p);
            break;
        }
        list[k++] = p;
    }
    free(text);
    *list_ptr = list;
    return SP_OK;
}

SHIM_API void sp_free_port_list(struct sp_port** list) {
    if (list == NULL) return;
    for (size_t i = 0; list[i] != NULL; ++i) {
        free(list[i]->name);
        free(list[i]);
    }
    free(list);
}

SHIM_API char* sp_get_port_name(const struct sp_port* port) { return port ? port->name : NULL; }

SHIM_API char* sp_get_port_description(const struct sp_port* port) {
    (void)port;
    return (char*)"kro-sim box";
}

SHIM_API enum sp_transport sp_get_port_transport(const struct sp_port* port) {
    (void)port;
    return SP_TRANSPORT_USB;
}

SHIM_API enum sp_return sp_get_port_usb_vid_pid(const struct sp_port* port, int* usb_vid, int* usb_pid) {
    if (port == NULL) return SP_ERR_ARG;
    if (usb_vid) *usb_vid = 0x303A;
    if (usb_pid) *usb_pid = 0x4001;
    return SP_OK;
}

SHIM_API char* sp_get_port_usb_serial(const struct sp_port* port) {
    (void)port;
    return NULL;
}
