// tsc --strict must refuse this: a number where the server method takes a string.
/// <reference path="./serverfunctions.d.ts" />

export const reply = new TServerMethods1().EchoString(42);
