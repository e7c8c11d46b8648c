window.socketOrigin = "{{dize:serviceSocketOrigin}}";
