/* The launch floor: a program that links nothing but the C library,
   connects back to 127.0.0.1:<port> and echoes one byte (the "first call"),
   then waits for the other end to close. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((unsigned short)atoi(argv[1]));
    if (s < 0 || connect(s, (struct sockaddr*)&a, sizeof a) != 0)
        return 3;
    char c;
    if (read(s, &c, 1) != 1 || write(s, &c, 1) != 1)
        return 4;
    while (read(s, &c, 1) > 0) {
    }
    return 0;
}
