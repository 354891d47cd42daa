/* SPDX-License-Identifier: MIT */
/* (c) A program that links the library and calls nothing; built once with
 * the library and once without, the difference is what loading it costs. */
int main(void) { return 0; }
