window.core = true;
