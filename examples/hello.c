/* A tiny freestanding program: writes a greeting and exits with status 0.
   Build: gcc -m32 -c -fno-pie -fno-asynchronous-unwind-tables -O2 hello.c */

static const char message[] = "Hello, world!\n";

static int sys_write(int fd, const void *buf, unsigned len)
{
    int ret;
    __asm__ volatile ("int $0x80"
                      : "=a" (ret)
                      : "a" (4), "b" (fd), "c" (buf), "d" (len)
                      : "memory");
    return ret;
}

int main(void)
{
    return sys_write(1, message, sizeof message - 1) == sizeof message - 1 ? 0 : 1;
}

void _start(void)
{
    int status = main();
    __asm__ volatile ("int $0x80" : : "a" (1), "b" (status));
    for (;;)
        ;
}
