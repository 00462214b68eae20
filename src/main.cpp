// Process entry: everything happens in the start-up sequence.
#include "lib.hpp"

int main() { return korvel::lib::run(); }
