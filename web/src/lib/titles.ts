// A clip's title as the program takes it: 1 to 200 characters ("Titles must be 1 to 200 characters.").
export const MAX_TITLE = 200;
