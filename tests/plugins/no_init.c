/* Exports no InitPlugin, so loading it fails at the symbol lookup. */
int not_a_plugin(void) { return 0; }
