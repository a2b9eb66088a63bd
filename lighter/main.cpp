#include <cstdio>
int main() { std::printf("glowbake: not built yet\n"); return 1; }
