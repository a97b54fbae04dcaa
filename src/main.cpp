#include <cstdio>

int main()
{
    printf("Quillmoor Linux-core 1.1\n");
    return 0;
}
