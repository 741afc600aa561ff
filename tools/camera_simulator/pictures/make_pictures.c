/* Writes the simulator's bundled pictures: small baseline JPEGs, each with
 * its own pattern so that they differ. Run once by hand; the outputs are
 * committed beside this file:
 *   cc make_pictures.c -ljpeg -o /tmp/make_pictures && /tmp/make_pictures .
 */
#include <stdio.h>
#include <stdlib.h>
#include <jpeglib.h>

/* Returns 1 when the file cannot be opened or fclose reports an error, 0 otherwise; kind picks the
   pattern, and any value past 2 takes the radial one. */
static int write_picture(const char* path, int width, int height, int kind) {
    FILE* f = fopen(path, "wb");
    if (!f) return 1;
    struct jpeg_compress_struct c;
    struct jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = width;
    c.image_height = height;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 80, TRUE);
    jpeg_start_compress(&c, TRUE);
    /* One RGB row, three bytes per pixel, refilled for each scanline and handed to libjpeg one row
       at a time. */
    unsigned char* row = malloc((size_t)width * 3);
    while (c.next_scanline < c.image_height) {
        int y = (int)c.next_scanline;
        for (int x = 0; x < width; ++x) {
            unsigned char* p = row + 3 * x;
            switch (kind) {
            case 0: p[0] = (unsigned char)(x * 255 / width); p[1] = (unsigned char)(y * 255 / height); p[2] = 96; break;
            /* Checkerboard of 16-pixel squares: at x=20, y=5 the sum 1+0 is odd, giving 230. */
            case 1: p[0] = p[1] = p[2] = (unsigned char)((((x / 16) + (y / 16)) & 1) ? 230 : 30); break;
            case 2: p[0] = (unsigned char)((x * y) & 255); p[1] = (unsigned char)(x ^ y); p[2] = (unsigned char)(255 - x); break;
            /* Blue grows with squared distance from the centre: at corner (0,0) of 160x120,
               (6400+3600)/40 = 250. */
            default: p[0] = 200; p[1] = (unsigned char)(y * 2); p[2] = (unsigned char)(((x - width / 2) * (x - width / 2) + (y - height / 2) * (y - height / 2)) / 40); break;
            }
        }
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(&c, rows, 1);
    }
    /* Finishing flushes the remaining compressed data through the stdio destination before the
       file is closed. */
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    free(row);
    return fclose(f) != 0;
}

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : ".";
    char path[4096];
    int failed = 0;
    for (int kind = 0; kind < 4; ++kind) {
        snprintf(path, sizeof path, "%s/picture%d.jpg", dir, kind + 1);
        /* Kinds 0 to 3 become picture1.jpg to picture4.jpg; OR-ing keeps exit status 1 if any
           write failed. */
        failed |= write_picture(path, 160, 120, kind);
    }
    return failed;
}
