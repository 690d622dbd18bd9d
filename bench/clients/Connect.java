// Connects once to HOST PORT with the Java runtime's own socket code.
public class Connect {
    public static void main(String[] args) throws Exception {
        try (java.net.Socket socket = new java.net.Socket(args[0], Integer.parseInt(args[1]))) {
            System.out.println("local_port=" + socket.getLocalPort());
        }
    }
}
