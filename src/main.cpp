// Process entry: everything happens in the start-up sequence.
#include <cstdio>

int main() {
    std::puts("korvel: the window shell is not built yet");
    return 0;
}
