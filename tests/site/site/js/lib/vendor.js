/* bundles keep their bytes: {{dize:notASetting}} */
