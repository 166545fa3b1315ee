/* Joins the vpcd virtual reader of pcscd to a CAC card emulated by libcacard, so that OpenSC
 * talks to a card through the whole PC/SC stack. Running is a card in the reader; ending the
 * program (SIGTERM) pulls it out.
 *   vcard_bridge HOST PORT NSSDB CERT_NICKNAME...
 * vpcd frames every message with a two-byte big-endian length; a one-byte message is a reader
 * command (power off, power on, reset, ATR), anything longer an APDU answered by the card. */
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libcacard.h>

enum { ctrl_off = 0, ctrl_on = 1, ctrl_reset = 2, ctrl_atr = 4 };
enum { max_message = 0xffff };

static int connect_to(const char* host, const char* port)
{
    struct addrinfo hints = {0}, *found = NULL;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, port, &hints, &found) != 0)
        return -1;
    int fd = socket(found->ai_family, found->ai_socktype, 0);
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

static int read_all(int fd, unsigned char* buf, size_t len)
{
    while (len > 0) {
        ssize_t got = read(fd, buf, len);
        if (got <= 0)
            return -1;
        buf += got;
        len -= (size_t)got;
    }
    return 0;
}

static int write_all(int fd, const unsigned char* buf, size_t len)
{
    while (len > 0) {
        ssize_t put = write(fd, buf, len);
        if (put <= 0)
            return -1;
        buf += put;
        len -= (size_t)put;
    }
    return 0;
}

static int send_message(int fd, const unsigned char* data, size_t len)
{
    unsigned char head[2] = {(unsigned char)(len >> 8), (unsigned char)len};
    return write_all(fd, head, 2) == 0 ? write_all(fd, data, len) : -1;
}

/* The ATR of the card, read once: vpcd asks for it on every poll of pcscd, and powering the card
 * on again to answer would reset the applet a client has just selected. */
static unsigned char card_atr[64];
static int card_atr_len;

static int reader_command(int fd, VReader* reader, unsigned char command)
{
    unsigned char atr[64];
    int atr_len = sizeof atr;
    switch (command) {
    case ctrl_off:
    case ctrl_on:
        /* pcscd powers an idle card down between two clients' transactions; the emulated card
         * keeps its selected applet across that, as OpenSC expects of a card it still holds. */
        return 0;
    case ctrl_reset:
        vreader_power_off(reader);
        vreader_power_on(reader, atr, &atr_len);
        return 0;
    case ctrl_atr:
        return send_message(fd, card_atr, (size_t)card_atr_len);
    default:
        fprintf(stderr, "vcard_bridge: unknown reader command %u\n", command);
        return 0;
    }
}

static int serve(int fd, VReader* reader)
{
    static unsigned char request[max_message], response[max_message];
    for (;;) {
        unsigned char head[2];
        if (read_all(fd, head, 2) != 0)
            return 0;
        size_t len = ((size_t)head[0] << 8) | head[1];
        if (read_all(fd, request, len) != 0)
            return 0;
        if (len == 1) {
            if (reader_command(fd, reader, request[0]) != 0)
                return 1;
            continue;
        }
        int response_len = sizeof response;
        if (vreader_xfr_bytes(reader, request, (int)len, response, &response_len) != VREADER_OK)
            return 1;
        if (send_message(fd, response, (size_t)response_len) != 0)
            return 0;
    }
}

static char* emulator_options(const char* db, char** certs, int count)
{
    size_t size = strlen(db) + 128;
    for (int i = 0; i < count; ++i)
        size += strlen(certs[i]) + 1;
    char* options = malloc(size);
    int used = snprintf(options, size, "db=\"%s\" use_hw=no soft=(,Virtual Reader,CAC,", db);
    for (int i = 0; i < count; ++i)
        used += snprintf(options + used, size - (size_t)used, ",%s", certs[i]);
    snprintf(options + used, size - (size_t)used, ")");
    return options;
}

int main(int argc, char** argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: vcard_bridge HOST PORT NSSDB CERT_NICKNAME...\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    char* options = emulator_options(argv[3], argv + 4, argc - 4);
    VCardEmulError started = vcard_emul_init(vcard_emul_options(options));
    free(options);
    VReader* reader = vreader_get_reader_by_name("Virtual Reader");
    card_atr_len = sizeof card_atr;
    if (started != VCARD_EMUL_OK || reader == NULL || vreader_card_is_present(reader) != VREADER_OK ||
        vreader_power_on(reader, card_atr, &card_atr_len) != VREADER_OK) {
        fprintf(stderr, "vcard_bridge: the emulated card did not start (NSS database %s)\n", argv[3]);
        return 1;
    }
    int fd = connect_to(argv[1], argv[2]);
    if (fd < 0) {
        fprintf(stderr, "vcard_bridge: cannot reach vpcd at %s:%s\n", argv[1], argv[2]);
        return 1;
    }
    fprintf(stderr, "vcard_bridge: card inserted\n");
    int status = serve(fd, reader);
    close(fd);
    vreader_free(reader);
    return status;
}
