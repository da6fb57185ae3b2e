/* Output helpers for the freestanding test programs (Linux write, eax 4). */
#ifndef IO_H
#define IO_H
#ifdef __cplusplus
extern "C" {
#endif
unsigned io_strlen(const char *s);
void put_str(const char *s);
void put_char(char c);
void put_uint(unsigned v);
void put_int(int v);
void put_hex(unsigned v);
void put_nl(void);
#ifdef __cplusplus
}
#endif
#endif
