#include "app.hpp"

int main() { quelp::run(); }
