#define N0 (
#define N1 N0 N0 N0 N0 N0 N0 N0 N0 N0 N0
#define N2 N1 N1 N1 N1 N1 N1 N1 N1 N1 N1
#define N3 N2 N2 N2 N2 N2 N2 N2 N2 N2 N2
#define N4 N3 N3 N3 N3 N3 N3 N3 N3 N3 N3
#define N5 N4 N4 N4 N4 N4 N4 N4 N4 N4 N4
#if N5 1
#endif
void main() {}
