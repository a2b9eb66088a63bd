#include <cstdio>
int main() { std::printf("hewmap: not built yet\n"); return 1; }
