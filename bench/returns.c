/* A program that only returns from main: what a static executable pays for the C library's own
 * start and exit alone. bench/run.sh links it statically against musl (or glibc where musl is
 * missing) and sets its page faults and system calls beside fuseor's and the exec floor's. */
int main(void) {
    return 0;
}
