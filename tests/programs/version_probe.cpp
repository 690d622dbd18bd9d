// A program that carries the version note and does nothing else.
int main() {
    return 0;
}
