/* Output helpers for the freestanding test programs. */
#include "io.h"

/* Formats strings, characters and numbers and writes them to standard output with the Linux write
   system call, needing no C library. Numbers are built in small stack buffers and go out through
   put_str, so each buffer must end in a zero byte. */
static int sys_write(int fd, const void *buf, unsigned len)
{
    int ret;
    __asm__ volatile ("int $0x80"
                      : "=a" (ret)
                      : "a" (4), "b" (fd), "c" (buf), "d" (len)
                      : "memory");
    return ret;
}

static const char hex_digits[] = "0123456789abcdef";

unsigned io_strlen(const char *s)
{
    unsigned n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

void put_str(const char *s)
{
    sys_write(1, s, io_strlen(s));
}

void put_char(char c)
{
    sys_write(1, &c, 1);
}

void put_nl(void)
{
    put_char('\n');
}

void put_uint(unsigned v)
{
    char buf[12];
    int i = 11;
    buf[i] = 0;
    /* Fills backwards from the end; testing last makes 0 print one digit. */
    do {
        buf[--i] = (char) ('0' + v % 10);
        v /= 10;
    } while (v != 0);
    put_str(buf + i);
}

void put_int(int v)
{
    if (v < 0) {
        put_char('-');
        /* Negating as unsigned also handles INT_MIN, giving 2147483648. */
        put_uint(0u - (unsigned) v);
    } else
        put_uint((unsigned) v);
}

void put_hex(unsigned v)
{
    char buf[11];
    int i;
    buf[0] = '0';
    buf[1] = 'x';
    for (i = 0; i < 8; ++i)
        buf[2 + i] = hex_digits[(v >> (28 - 4 * i)) & 15];
    buf[10] = 0;
    put_str(buf);
}
