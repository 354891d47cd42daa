/* SPDX-License-Identifier: MIT */
/*
 * Reads an EEPROM image straight from a file or the kernel's EEPROM node,
 * without the library, and prints what it holds as KEY=VALUE lines:
 *
 *   eeprom_probe IMAGE [--dpc OUT]
 *
 * --dpc writes the DPC block's bytes, as the header places them, to OUT.
 * Exit 0, 1 when the image cannot be read, 2 on a usage error.
 */
#include <lensunit_eeprom.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define MAX_IMAGE 4096

static unsigned char image[MAX_IMAGE];

static long read_image(const char *path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    long total = 0;
    while (total < MAX_IMAGE) {
        ssize_t n = read(fd, image + total, MAX_IMAGE - (size_t)total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        if (n == 0) break;
        total += n;
    }
    close(fd);
    return total;
}

/* Text fields as stored; bytes that are not printable ASCII as \xNN. */
static void print_text(const char *key, const char *field, size_t capacity) {
    if ((unsigned char)field[0] == 0xFF) {
        printf("%s=unset\n", key);
        return;
    }
    printf("%s=", key);
    for (size_t i = 0; i < capacity && field[i] != '\0'; ++i) {
        unsigned char c = (unsigned char)field[i];
        if (c >= 0x20 && c < 0x7F) putchar(c);
        else printf("\\x%02x", c);
    }
    putchar('\n');
}

static int write_block(const char *path, long length, unsigned offset, unsigned size) {
    if ((long)offset + (long)size > length) {
        fprintf(stderr, "eeprom_probe: DPC block %u+%u lies outside the image\n", offset, size);
        return 1;
    }
    FILE *out = fopen(path, "wb");
    if (!out || fwrite(image + offset, 1, size, out) != size || fclose(out) != 0) {
        fprintf(stderr, "eeprom_probe: cannot write %s: %s\n", path, strerror(errno));
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (!(argc == 2 || (argc == 4 && strcmp(argv[2], "--dpc") == 0))) {
        fprintf(stderr, "usage: eeprom_probe IMAGE [--dpc OUT]\n");
        return 2;
    }
    long length = read_image(argv[1]);
    if (length < 0) {
        fprintf(stderr, "eeprom_probe: cannot read %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    printf("length=%ld\n", length);
    if (length < DATA_AREA_START) {
        fprintf(stderr, "eeprom_probe: %s holds only %ld bytes\n", argv[1], length);
        return 1;
    }
    lensunit_data_header header;
    lensunit_param_block param;
    memcpy(&header, image, sizeof header);
    memcpy(&param, image + PARAM_BLOCK_OFFSET, sizeof param);

    printf("version=0x%04x\n", header.version);
    printf("size=%u\n", header.size);
    print_text("serialnumber", param.serialnumber, sizeof param.serialnumber);
    printf("optics=%u\n", param.optics);
    printf("focus_offset=%d\n", param.focus_offset);
    printf("mcu_layout=0x%02x%02x\n", param.mcu_led_marker[1], param.mcu_led_marker[0]);
    printf("dpc_size=%u\n", header.size_dpc);
    printf("dpc_offset=%u\n", header.offset_dpc);
    print_text("dpc_checksum", header.checksum_dpc, sizeof header.checksum_dpc);
    if (argc == 4) return write_block(argv[3], length, header.offset_dpc, header.size_dpc);
    return 0;
}
